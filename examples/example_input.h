/* What the example hosts read and print that is not the library's business:
 * an H.264 elementary stream (Annex B) cut into the pictures a camera sends
 * as frames, the audio blocks of an IMA ADPCM WAV file, and one line per
 * event the library reports.
 *
 * Thread safety: example_print_event may be called from any thread (the
 * library calls back on its own threads); the rest from one thread. */
#ifndef KEZ_EXAMPLE_INPUT_H_
#define KEZ_EXAMPLE_INPUT_H_

#include <stddef.h>
#include <stdint.h>

/* One picture: its bytes from its first start code up to the next picture
 * (the SPS and PPS travel with the key frame that follows them). */
typedef struct ExampleFrame {
  size_t offset;
  size_t size;
  int key; /* holds an IDR slice */
} ExampleFrame;

typedef struct ExampleClip {
  char* bytes;
  size_t size;
  ExampleFrame* frames;
  size_t count;
} ExampleClip;

/* Reads an Annex-B file and cuts it into pictures.  0 with a message on
 * stderr when the file cannot be read or holds no picture. */
int example_load_clip(const char* path, ExampleClip* clip);
void example_free_clip(ExampleClip* clip);

/* The "data" chunk of a WAV file in the one format the library records:
 * IMA ADPCM, 8000 Hz, mono, 256-byte blocks of 505 samples. */
typedef struct ExampleAudio {
  char* bytes; /* the whole file */
  size_t data; /* where the data chunk's bytes begin */
  size_t blocks;
} ExampleAudio;

enum {
  EXAMPLE_AUDIO_BLOCK = 256,
  EXAMPLE_AUDIO_SAMPLES = 505,
  EXAMPLE_AUDIO_RATE = 8000
};

/* 0 with a message on stderr when the file cannot be read or is not in
 * that format. */
int example_load_audio(const char* path, ExampleAudio* audio);
void example_free_audio(ExampleAudio* audio);

/* Prints one line on stdout about an event of WriterCallback.OnEvent; the
 * records `data` points to live only during the call. */
void example_print_event(int context, int code, intptr_t data);

#endif /* KEZ_EXAMPLE_INPUT_H_ */
