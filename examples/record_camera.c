/* record_camera: the smallest recording server.  It records one camera
 * (video and, if given, its audio) from an H.264 elementary stream (Annex
 * B) into a folder, through the library's exports, and prints the events
 * the library reports.
 *
 *   record_camera [--audio TONE.wav] [--size WxH] [--fps N] CLIP.h264 FOLDER
 *
 * The folder becomes drive D: of the library (KEZ_DRIVES) and the host's
 * folder (KEZ_EXE_FOLDER: repair journal, timeline files); the recording
 * lands in FOLDER/recordings/RecordingSvr/KEZ_IPCAM/example/Events/cam01/.
 *
 * Built twice: record_camera links libKezLocalWriter.so, and
 * record_camera_dlopen (KEZ_EXAMPLE_DLOPEN) loads it at run time with
 * dlopen (--library FILE, default libKezLocalWriter.so.1), as a recording
 * server does. */
#define _GNU_SOURCE /* tm_gmtoff */
#include <KezLocalWriter.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "example_input.h"
#ifdef KEZ_EXAMPLE_DLOPEN
#include "kez_loader.h"
#endif

/* The host's callback object: a pointer to a table whose first entry is
 * OnEvent.  The library calls it on its own threads too. */
static int KEZ_STDCALL on_event(WriterCallback* self, int context, int code,
                                intptr_t data) {
  (void)self;
  example_print_event(context, code, data);
  return 0;
}
static const WriterCallbackVtbl event_table = {on_event};
static WriterCallback events = {&event_table};

typedef struct Options {
  const char* clip;
  const char* folder;
  const char* audio;
  const char* library;
  int width, height, fps;
} Options;

static int usage(void) {
  fprintf(stderr,
          "usage: record_camera [--audio FILE.wav] [--size WxH] [--fps N]"
#ifdef KEZ_EXAMPLE_DLOPEN
          " [--library FILE]"
#endif
          " CLIP.h264 FOLDER\n");
  return 2;
}

static int parse(int argc, char** argv, Options* o) {
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const char* value = i + 1 < argc ? argv[i + 1] : NULL;
    if (strcmp(argv[i], "--audio") == 0 && value != NULL) {
      o->audio = argv[++i];
    } else if (strcmp(argv[i], "--size") == 0 && value != NULL &&
               sscanf(value, "%dx%d", &o->width, &o->height) == 2) {
      ++i;
    } else if (strcmp(argv[i], "--fps") == 0 && value != NULL &&
               (o->fps = atoi(value)) > 0) {
      ++i;
#ifdef KEZ_EXAMPLE_DLOPEN
    } else if (strcmp(argv[i], "--library") == 0 && value != NULL) {
      o->library = argv[++i];
#endif
    } else if (argv[i][0] == '-' || positional == 2) {
      fprintf(stderr, "record_camera: cannot use %s\n", argv[i]);
      return 0;
    } else if (positional++ == 0) {
      o->clip = argv[i];
    } else {
      o->folder = argv[i];
    }
  }
  return positional == 2 && o->width > 0 && o->height > 0 && o->fps > 0;
}

/* KEZ_DRIVES and KEZ_EXE_FOLDER point the library at `folder`.  It reads
 * them when it is loaded, which for a program linked with it is before main
 * runs: such a program sets them and starts itself again. */
static int set_environment(const char* folder, char** argv) {
  char absolute[PATH_MAX], drives[PATH_MAX + 8];
  mkdir(folder, 0777);
  if (realpath(folder, absolute) == NULL || strpbrk(absolute, ",;") != NULL) {
    fprintf(stderr, "record_camera: cannot use the folder %s\n", folder);
    return 0;
  }
  snprintf(drives, sizeof drives, "d=%s", absolute);
  const char* current = getenv("KEZ_DRIVES");
  if (current != NULL && strcmp(current, drives) == 0) return 1;
  setenv("KEZ_DRIVES", drives, 1);
  setenv("KEZ_EXE_FOLDER", absolute, 1);
#ifndef KEZ_EXAMPLE_DLOPEN
  execv("/proc/self/exe", argv);
  perror("record_camera: execv");
  return 0;
#else
  (void)argv;
  return 1;
#endif
}

static KezSystemTime calendar_time(const struct tm* t, int millisecond) {
  KezSystemTime s;
  s.year = (uint16_t)(t->tm_year + 1900);
  s.month = (uint16_t)(t->tm_mon + 1);
  s.dayOfWeek = (uint16_t)t->tm_wday;
  s.day = (uint16_t)t->tm_mday;
  s.hour = (uint16_t)t->tm_hour;
  s.minute = (uint16_t)t->tm_min;
  s.second = (uint16_t)t->tm_sec;
  s.millisecond = (uint16_t)millisecond;
  return s;
}

static int record(const Options* o, const ExampleClip* clip,
                  const ExampleAudio* audio) {
  /* 1. A recording-server writer (a writer records one stream at a time:
   *    one per camera) and the receiver of its events. */
  int slot = -1;
  if (KezWriterConnect(0, 0, 0, "example", "example", 0,
                       WRITER_TYPE_RECORDING_SERVER, &slot) < 0) {
    fprintf(stderr, "record_camera: no free writer slot\n");
    return 0;
  }
  KezWriterRegCallback(slot, &events);

  /* 2. Who records (host type 8, an IP camera server: the KEZ_IPCAM level
   *    of the tree) and where: the storage folders, as Windows paths. */
  static NvrHostInfo host; /* 2.8 KB, zero: every field not named here */
  host.hostType = 8;
  snprintf(host.hostName, sizeof host.hostName, "example");
  host.channelCount = 1;
  snprintf(host.serverName, sizeof host.serverName, "ExampleServer");
  KezWriterReserved(slot, KEZ_WRITER_SEND_HOSTINFO, &host);
  StoragePathRecord folder = {0, "D:\\recordings\\"};
  StoragePathList folders = {1, &folder};
  KezWriterReserved(slot, KEZ_WRITER_SET_STORAGE_PATH, &folders);

  /* 3. One stream, one file, named after its start time and channel. */
  const time_t start = time(NULL);
  struct tm local;
  localtime_r(&start, &local);
  VideoFormatInfo format = {0};
  format.camera = 1;
  format.width = o->width;
  format.height = o->height;
  format.codec = 0x34363248; /* FourCC "H264" */
  StreamDescriptor stream_info = {0};
  stream_info.channel = 1;
  snprintf(stream_info.fileName, sizeof stream_info.fileName,
           "event%04d%02d%02d%02d%02d%02d%03d.avi", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
           local.tm_sec, 1);
  stream_info.format = 0; /* an AVI file */
  stream_info.eventTime.seconds = (int32_t)start;
  stream_info.eventTime.timeZone = (int16_t)(-local.tm_gmtoff / 60);
  stream_info.eventTime.daylight = (int16_t)(local.tm_isdst > 0);
  stream_info.videoFormat = &format;
  int stream = -1;
  if (KezWriterOpenDataStream(slot, &stream_info, &stream) < 0) {
    fprintf(stderr, "record_camera: the library refused the stream\n");
    KezWriterDisconnect(slot);
    return 0;
  }
  printf("recording camera 1 into %s\n", stream_info.fileName);

  /* 4. The frames, at the camera's pace (the library buffers 100 frames a
   *    stream), with the audio blocks due by then in the same stream. */
  const double block_seconds =
      (double)EXAMPLE_AUDIO_SAMPLES / EXAMPLE_AUDIO_RATE;
  size_t blocks_sent = 0;
  for (size_t i = 0; i < clip->count; ++i) {
    const double at = (double)i / o->fps;
    while (audio != NULL && blocks_sent < audio->blocks &&
           blocks_sent * block_seconds <= at) {
      AudioFormatInfo audio_info = {{0}, 1, {0}};
      FrameHeader header = {0};
      header.kind = KEZ_FRAME_AUDIO;
      header.length = EXAMPLE_AUDIO_BLOCK;
      header.frameInfo.pointer = &audio_info;
      KezWriterSendData(
          slot, stream, &header,
          audio->bytes + audio->data + blocks_sent++ * EXAMPLE_AUDIO_BLOCK);
    }
    const time_t second = start + (time_t)at;
    struct tm camera;
    localtime_r(&second, &camera);
    VideoFrameInfo video_info = {0};
    video_info.width = o->width;
    video_info.height = o->height;
    video_info.keyFlag = clip->frames[i].key;
    video_info.time = calendar_time(&camera, (int)((at - (time_t)at) * 1000));
    video_info.sequence = (int32_t)(i + 1);
    FrameHeader header = {0};
    header.kind = KEZ_FRAME_VIDEO;
    header.length = (uint32_t)clip->frames[i].size;
    header.frameInfo.pointer = &video_info;
    if (KezWriterSendData(slot, stream, &header,
                          clip->bytes + clip->frames[i].offset) == -1) {
      fprintf(stderr, "record_camera: less than 1 GB free, frame refused\n");
    }
    const struct timespec pause = {0, 1000000000L / o->fps};
    nanosleep(&pause, NULL);
  }

  /* 5. Finish the file (FILE_RECORD reports it) and stop the writer. */
  KezWriterCloseDataStream(slot, stream);
  KezWriterDisconnect(slot);
  return 1;
}

int main(int argc, char** argv) {
  Options o = {NULL, NULL, NULL, NULL, 1280, 720, 25};
#ifdef KEZ_EXAMPLE_DLOPEN
  o.library = KEZ_LIBRARY_SONAME;
#endif
  if (!parse(argc, argv, &o)) return usage();
  if (!set_environment(o.folder, argv)) return 1;
#ifdef KEZ_EXAMPLE_DLOPEN
  char error[512];
  if (!kez_load(o.library, error, sizeof error)) {
    fprintf(stderr, "record_camera: %s\n", error);
    return 1;
  }
#endif
  ExampleClip clip;
  ExampleAudio audio;
  if (!example_load_clip(o.clip, &clip)) return 1;
  if (o.audio != NULL && !example_load_audio(o.audio, &audio)) {
    example_free_clip(&clip);
    return 1;
  }
  const int ok = record(&o, &clip, o.audio != NULL ? &audio : NULL);
  example_free_clip(&clip);
  if (o.audio != NULL) example_free_audio(&audio);
#ifdef KEZ_EXAMPLE_DLOPEN
  kez_unload();
#endif
  return ok ? 0 : 1;
}
