#include "example_input.h"

#include <KezLocalWriter.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int read_file(const char* path, char** bytes, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    perror(path);
    return 0;
  }
  size_t capacity = 1 << 20, used = 0;
  char* buffer = malloc(capacity);
  while (buffer != NULL) {
    used += fread(buffer + used, 1, capacity - used, f);
    if (used < capacity) break;
    char* grown = realloc(buffer, capacity * 2);
    if (grown == NULL) {
      free(buffer);
      buffer = NULL;
    } else {
      buffer = grown;
      capacity *= 2;
    }
  }
  const int failed = ferror(f) || buffer == NULL;
  fclose(f);
  if (failed) {
    fprintf(stderr, "%s: cannot read it\n", path);
    free(buffer);
    return 0;
  }
  *bytes = buffer;
  *size = used;
  return 1;
}

/* The offset of the next 00 00 01 at or after `from`, or `size`. */
static size_t next_start_code(const unsigned char* s, size_t size,
                              size_t from) {
  for (size_t i = from; i + 3 <= size; ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
  }
  return size;
}

static int is_slice(int type) { return type == 1 || type == 5; }

int example_load_clip(const char* path, ExampleClip* clip) {
  memset(clip, 0, sizeof *clip);
  if (!read_file(path, &clip->bytes, &clip->size)) return 0;
  const unsigned char* s = (const unsigned char*)clip->bytes;
  size_t capacity = 0;
  int has_slice = 0;
  for (size_t sc = next_start_code(s, clip->size, 0); sc + 3 < clip->size;) {
    const size_t payload = sc + 3;
    const size_t next = next_start_code(s, clip->size, payload);
    /* A four-byte start code belongs to the NAL unit it opens. */
    const size_t begin = sc > 0 && s[sc - 1] == 0 ? sc - 1 : sc;
    const int type = s[payload] & 0x1f;
    /* A picture begins with a delimiter, with parameter sets or SEI after
     * a slice, or with a slice whose first_mb_in_slice is 0 (coded as a
     * single 1 bit) after a slice. */
    int starts = clip->count == 0 || type == 9;
    if (has_slice && (type == 6 || type == 7 || type == 8)) starts = 1;
    if (has_slice && is_slice(type) && payload + 1 < clip->size &&
        (s[payload + 1] & 0x80) != 0) {
      starts = 1;
    }
    if (starts) {
      if (clip->count == capacity) {
        capacity = capacity ? capacity * 2 : 256;
        ExampleFrame* grown =
            realloc(clip->frames, capacity * sizeof *clip->frames);
        if (grown == NULL) {
          fprintf(stderr, "%s: out of memory\n", path);
          example_free_clip(clip);
          return 0;
        }
        clip->frames = grown;
      }
      ExampleFrame* frame = &clip->frames[clip->count++];
      frame->offset = begin;
      frame->key = 0;
      has_slice = 0;
    }
    ExampleFrame* frame = &clip->frames[clip->count - 1];
    if (is_slice(type)) has_slice = 1;
    if (type == 5) frame->key = 1;
    const size_t end = next < clip->size && s[next - 1] == 0 ? next - 1 : next;
    frame->size = end - frame->offset;
    sc = next;
  }
  if (clip->count == 0) {
    fprintf(stderr, "%s: no H.264 picture in it (is it Annex B?)\n", path);
    example_free_clip(clip);
    return 0;
  }
  return 1;
}

void example_free_clip(ExampleClip* clip) {
  free(clip->bytes);
  free(clip->frames);
  memset(clip, 0, sizeof *clip);
}

static uint32_t le32(const char* p) {
  const unsigned char* u = (const unsigned char*)p;
  return u[0] | (uint32_t)u[1] << 8 | (uint32_t)u[2] << 16 |
         (uint32_t)u[3] << 24;
}

static uint16_t le16(const char* p) {
  const unsigned char* u = (const unsigned char*)p;
  return (uint16_t)(u[0] | u[1] << 8);
}

int example_load_audio(const char* path, ExampleAudio* audio) {
  memset(audio, 0, sizeof *audio);
  size_t size = 0;
  if (!read_file(path, &audio->bytes, &size)) return 0;
  const char* b = audio->bytes;
  int format_ok = 0;
  if (size >= 12 && memcmp(b, "RIFF", 4) == 0 &&
      memcmp(b + 8, "WAVE", 4) == 0) {
    for (size_t at = 12; at + 8 <= size;) {
      const uint32_t length = le32(b + at + 4);
      const size_t body = at + 8;
      if (length > size - body) break;
      if (memcmp(b + at, "fmt ", 4) == 0 && length >= 16) {
        format_ok = le16(b + body) == 0x11 && le16(b + body + 2) == 1 &&
                    le32(b + body + 4) == EXAMPLE_AUDIO_RATE &&
                    le16(b + body + 12) == EXAMPLE_AUDIO_BLOCK;
      } else if (memcmp(b + at, "data", 4) == 0 && format_ok) {
        audio->data = body;
        audio->blocks = length / EXAMPLE_AUDIO_BLOCK;
        return 1;
      }
      at = body + length + (length & 1);
    }
  }
  fprintf(stderr,
          "%s: not an IMA ADPCM WAV file of 8000 Hz mono in 256-byte blocks\n"
          "(ffmpeg -i IN -ac 1 -ar 8000 -c:a adpcm_ima_wav -block_size 256 "
          "OUT.wav)\n",
          path);
  example_free_audio(audio);
  return 0;
}

void example_free_audio(ExampleAudio* audio) {
  free(audio->bytes);
  memset(audio, 0, sizeof *audio);
}

void example_print_event(int context, int code, intptr_t data) {
  switch (code) {
    case WRITER_EVENT_FILE_RECORD: {
      const NvrEventInfo* record = (const NvrEventInfo*)data;
      printf("event FILE_RECORD: %s, %u bytes, %u frames\n",
             record->path != NULL ? record->path : "?", record->fileLength,
             record->frameCount);
      break;
    }
    case WRITER_EVENT_ERROR: {
      const WriterErrorInfo* error = (const WriterErrorInfo*)data;
      printf("event ERROR %d: %s\n", error != NULL ? error->errorCode : 0,
             error != NULL && error->text != NULL ? error->text : "");
      break;
    }
    case WRITER_EVENT_FILE_DELETED:
      printf("event FILE_DELETED: %s\n",
             ((const DeletedFileNotice*)data)->path);
      break;
    case WRITER_EVENT_STREAM_OPENED:
      printf("event STREAM_OPENED\n");
      break;
    case WRITER_EVENT_CALLBACK_REGISTERED:
      printf("event CALLBACK_REGISTERED\n");
      break;
    case WRITER_EVENT_STOPPED:
      printf("event STOPPED\n");
      break;
    default:
      printf("event 0x%04X (context %d)\n", (unsigned)code, context);
  }
  fflush(stdout);
}
