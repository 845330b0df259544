/*
 * KezLocalWriter: storage library of a network video recorder.
 *
 * The host process drives the library through the eight functions declared
 * at the end of this header.  Every record that crosses the boundary is
 * byte-packed and little-endian.  On 32-bit x86 the records have exactly the
 * sizes of the original Windows library; on 64-bit every pointer field is
 * 8 bytes wide, so each field after a pointer moves by 4 bytes and the record
 * grows by 4 per pointer (the sizes are pinned at the end of this header).
 *
 * Thread safety: the exports may be called from several host threads; a slot
 * must not be disconnected while another thread is still inside a call on it.
 * No export throws.  Callbacks (WriterCallback) may arrive on host threads,
 * on each writer's worker thread and on the recycle worker.
 *
 * This header is valid C (C99 or later) and C++.
 */
#ifndef KEZ_LOCAL_WRITER_H_
#define KEZ_LOCAL_WRITER_H_

#include <stddef.h>
#include <stdint.h>

#if defined(__i386__) || defined(_M_IX86)
#define KEZ_STDCALL __attribute__((stdcall))
#else
#define KEZ_STDCALL
#endif

#if defined(KEZ_BUILDING_LIBRARY)
#define KEZ_API __attribute__((visibility("default")))
#else
#define KEZ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Connection types (the `type` argument of KezWriterConnect).               */

#define WRITER_TYPE_BACKUP 1
#define WRITER_TYPE_RECORDING_SERVER 4

/* ------------------------------------------------------------------------ */
/* Event codes (the `code` argument of WriterCallback.OnEvent).              */

#define WRITER_EVENT_STOPPED 0x0001            /* data: the integer 2        */
#define WRITER_EVENT_STREAM_OPENED 0xC005      /* data: 0, 1 or 2 (backup)   */
#define WRITER_EVENT_ERROR 0xC009              /* data: WriterErrorInfo*     */
#define WRITER_EVENT_FILE_COMPLETED 0xC00A     /* data: see below (backup)   */
#define WRITER_EVENT_CALLBACK_REGISTERED 0xC00C /* data: 0                   */
#define WRITER_EVENT_FILE_RECORD 0xC100        /* data: _NVR_EVENT_INFO*     */
#define WRITER_EVENT_FILE_DELETED 0xC101       /* data: DeletedFileNotice*   */
#define WRITER_EVENT_RECYCLE_BEGIN 0xC102      /* data: null                 */
#define WRITER_EVENT_RECYCLE_END 0xC103        /* data: null                 */
#define WRITER_EVENT_KEEPDAYS_BEGIN 0xC104     /* data: null                 */
#define WRITER_EVENT_KEEPDAYS_END 0xC105       /* data: null                 */

/* Error sub-codes (WriterErrorInfo.errorCode).  1 to 14 also translate the
 * causes of failed file operations. */
#define WRITER_ERR_FILE_NOT_FOUND 1
#define WRITER_ERR_INVALID_FILE 2
#define WRITER_ERR_ACCESS_DENIED 3
#define WRITER_ERR_BAD_PATH 4
#define WRITER_ERR_BAD_SEEK 5
#define WRITER_ERR_DIRECTORY_FULL 6
#define WRITER_ERR_END_OF_FILE 7
#define WRITER_ERR_HARD_IO 8
#define WRITER_ERR_LOCK_VIOLATION 9
#define WRITER_ERR_DISK_FULL 10
#define WRITER_ERR_UNEXPECTED 11
#define WRITER_ERR_REMOVE_CURRENT_DIR 12
#define WRITER_ERR_SHARING_VIOLATION 13
#define WRITER_ERR_TOO_MANY_OPEN_FILES 14
#define WRITER_ERR_NOT_READY 15
#define WRITER_ERR_TIMEOUT 22

/* Control commands (the `command` argument of KezWriterReserved). */
#define KEZ_WRITER_SEND_HOSTINFO 0   /* data: _NVR_HOST_INFO*    */
#define KEZ_WRITER_SEND_LOGIN_INFO 1 /* data: WriterLoginInfo*   */
#define KEZ_WRITER_SET_STORAGE_PATH 2 /* data: StoragePathList*  */
#define KEZ_WRITER_SET_RECYCLEINFO 3 /* data: RecycleSettings*   */
#define KEZ_WRITER_SET_QUOTAINFO 4   /* data: QuotaInfo*         */
#define KEZ_WRITER_SET_KEEPDAYS 5    /* data: KDInfo*            */

/* Status codes (the `code` argument of KezWriterGetWriterStatus). */
#define WRITER_STATUS_STORAGE 5             /* out: StorageStatus*   */
#define WRITER_STATUS_WRITE_RATE 0x1000     /* out: int64_t*, bytes/s */
#define WRITER_STATUS_BYTES_WRITTEN 0x1001  /* out: int64_t*          */

/* Frame kinds (FrameHeader.kind). */
#define KEZ_FRAME_VIDEO 1
#define KEZ_FRAME_AUDIO 2
#define KEZ_FRAME_PRERECORD 8
#define KEZ_FRAME_STREAM_HEADER 9

/* Values of RecycleSettings.unit. */
#define KEZ_UNIT_MEGABYTES 3
#define KEZ_UNIT_GIGABYTES 4
#define KEZ_UNIT_TERABYTES 5

/* _NVR_HOST_INFO.neverRecycle value that protects the host's recordings. */
#define KEZ_NEVER_RECYCLE 3
/* _NVR_HOST_INFO.channelListFlag value that makes channelList valid. */
#define KEZ_CHANNEL_LIST_VALID 2

/* Drive kinds of DriveStatus.driveKind. */
#define KEZ_DRIVE_REMOVABLE 2 /* removable disk or RAM disk */
#define KEZ_DRIVE_FIXED 3
#define KEZ_DRIVE_NETWORK 4
#define KEZ_DRIVE_OPTICAL 5

#pragma pack(push, 1)

/* Calendar date-time: local time, eight uint16 fields. */
typedef struct KezSystemTime {
  uint16_t year;
  uint16_t month;
  uint16_t dayOfWeek;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t millisecond;
} KezSystemTime;

/* Time with milliseconds (StreamDescriptor.eventTime), 12 bytes. */
typedef struct KezEventTime {
  int32_t seconds;       /* since 1970-01-01 00:00 UTC */
  uint16_t millisecond;
  int16_t timeZone;      /* minutes */
  int16_t daylight;
  uint8_t padding[2];
} KezEventTime;

/* What KezWriterOpenDataStream writes through StreamDescriptor.openResult. */
typedef struct StreamOpenResult {
  char path[260];  /* full path of the opened file, NUL-terminated */
  int32_t length;  /* the file's length; 0 when the open adjusted it */
} StreamOpenResult;

/* Given to KezWriterOpenDataStream; copied at once. */
typedef struct StreamDescriptor {
  int32_t streamTag;        /*  0: kept, not acted on                        */
  uint64_t expectedSize;    /*  4: expected file size, 0 for none (backup)   */
  uint16_t channel;         /* 12: channel (backup folder name)              */
  char fileName[64];        /* 14: recording name, e.g. event20230529140509003.avi */
  uint8_t streamFlags;      /* 78: copied into the database record           */
  uint8_t format;           /* 79: container selector (0 video, 10/11 DS, 1 audio, ...) */
  uint8_t subFormat;        /* 80: copied into the database record           */
  uint8_t eventKind;        /* 81: copied into the database record           */
  KezEventTime eventTime;   /* 82: event time                                */
  StreamOpenResult* openResult; /* 94: may be null                           */
  const void* videoFormat;  /* 98 (102 on 64-bit): VideoFormatInfo*, may be null */
} StreamDescriptor;

/* Given by pointer with every frame; copied at once. */
typedef struct FrameHeader {
  int32_t kind;        /*  0: KEZ_FRAME_*                                   */
  int32_t substream;   /*  4: 0 main, 1 sub                                 */
  uint8_t appendFlag;  /*  8: backup: 0 writes at the file start            */
  uint8_t endOfStream; /*  9: non-zero: no frame, closes the stream         */
  uint32_t length;     /* 10: number of data bytes                          */
  union {              /* 14: first bytes point to the frame's info record  */
    const void* pointer; /* VideoFrameInfo* or AudioFormatInfo*, or null    */
    uint8_t raw[16];
  } frameInfo;
} FrameHeader;

/* The frame-info record of a video frame (100 bytes). */
typedef struct VideoFrameInfo {
  uint8_t reserved0[20];
  int32_t width;          /* 20 */
  int32_t height;         /* 24 */
  uint8_t reserved28[28];
  int32_t keyFlag;        /* 56: non-zero: key frame */
  KezSystemTime time;     /* 60: the camera's time stamp */
  uint8_t reserved76[8];
  int32_t sequence;       /* 84: running number within its substream */
  uint8_t reserved88[12];
} VideoFrameInfo;

/* The frame-info record of an audio frame (64 bytes). */
typedef struct AudioFormatInfo {
  uint8_t reserved0[56];
  int32_t valid;          /* 56: 1: the audio file may be created */
  uint8_t reserved60[4];
} AudioFormatInfo;

/* The video format record that StreamDescriptor.videoFormat points to
 * (100 bytes; 200 bytes, VideoFormatInfoExt, when `extended` is 1). */
typedef struct VideoFormatInfo {
  int32_t camera;         /*  0: camera number (repair journal section) */
  uint8_t reserved4[16];
  int32_t width;          /* 20 */
  int32_t height;         /* 24 */
  uint8_t reserved28[4];
  int32_t codec;          /* 32: FourCC or codec code */
  uint8_t reserved36[56];
  int32_t extended;       /* 92: 1: the record is a VideoFormatInfoExt */
  uint8_t reserved96[4];
} VideoFormatInfo;

typedef struct VideoFormatInfoExt {
  VideoFormatInfo main;   /*   0 */
  uint8_t reserved100[20];
  int32_t subWidth;       /* 120 */
  int32_t subHeight;      /* 124 */
  uint8_t reserved128[4];
  int32_t subCodec;       /* 132 */
  uint8_t reserved136[64];
} VideoFormatInfoExt;

/* One channel record of _NVR_HOST_INFO (44 bytes). */
typedef struct NvrChannelRecord {
  int32_t index;
  uint8_t reserved[40];
} NvrChannelRecord;

/* Host information (KEZ_WRITER_SEND_HOSTINFO).  Bytes not named here pass
 * through the library unchanged. */
typedef struct _NVR_HOST_INFO {
  uint8_t reserved0[15];
  uint8_t hostType;            /*   15 */
  char hostName[35];           /*   16: NUL-terminated */
  uint8_t neverRecycle;        /*   51: 3 protects the host's recordings */
  uint8_t reserved52[13];
  uint16_t channelCount;       /*   65 */
  uint8_t reserved67[18];
  NvrChannelRecord channels[16]; /* 85 */
  uint8_t reserved789[1922];
  char serverName[97];         /* 2711: NUL-terminated */
  int32_t keepValue;           /* 2808: 0 means 1300 */
  uint8_t channelListFlag;     /* 2812: 2: channelList is valid */
  struct KezChannelList* channelList; /* 2813 */
} _NVR_HOST_INFO;
typedef _NVR_HOST_INFO NvrHostInfo;

/* Login information (KEZ_WRITER_SEND_LOGIN_INFO), 3356 bytes.  The host
 * record begins with two 32-byte texts; the first is the host identifier.
 * The detail block has the layout of bytes 41 to 2688 of _NVR_HOST_INFO. */
typedef struct WriterLoginInfo {
  uint8_t hostRecord[108];
  uint8_t hostDetail[2648];
  uint8_t loginBlock[600];
} WriterLoginInfo;

/* Data of WRITER_EVENT_ERROR. */
typedef struct WriterErrorInfo {
  int32_t errorCode;   /* WRITER_ERR_* */
  char* text;          /* 260-byte buffer with the path concerned, or null */
  int32_t textSize;    /* 260 when text is set, else 0 */
  uint8_t reserved[32];
} WriterErrorInfo;

/* Data of WRITER_EVENT_FILE_COMPLETED after a written chunk (backup). */
typedef struct WriterFileCompletedInfo {
  char path[260];
  int32_t chunkLength;   /* 260 */
  uint8_t reserved264[20];
  int32_t seconds;       /* 284: whole seconds from the file's first frame */
} WriterFileCompletedInfo;

/* The 199-byte record of a finished file: data of WRITER_EVENT_FILE_RECORD
 * and the record registered with the recording database. */
typedef struct _NVR_EVENT_INFO {
  uint8_t channel;          /*   0 */
  KezSystemTime startTime;  /*   1: from the file name */
  KezSystemTime endTime;    /*  17 */
  uint8_t eventKind;        /*  33 */
  uint8_t reserved34[3];
  uint8_t one;              /*  37: always 1 */
  uint8_t streamFlags;      /*  38 */
  uint8_t format;           /*  39 */
  uint32_t fileLength;      /*  40 */
  uint16_t frameCount;      /*  44 */
  uint8_t zqdst;            /*  46: 1 for "zqdst" names */
  uint16_t subFormat;       /*  47 */
  char drive;               /*  49: drive letter of the storage folder */
  uint8_t reserved50[8];
  const char* path;         /*  58: full path, valid during the call */
  int32_t frameInfoWidth;   /*  62 (66 on 64-bit) */
  int32_t frameInfoHeight;  /*  66 */
  uint8_t reserved70[55];
  char fileName[64];        /* 125 (129 on 64-bit) */
  uint8_t reserved189[10];
} _NVR_EVENT_INFO;
typedef _NVR_EVENT_INFO NvrEventInfo;

/* Data of WRITER_EVENT_FILE_DELETED. */
typedef struct DeletedFileNotice {
  char key[40];    /* host folder name + last two characters of the channel folder */
  char path[260];  /* full path of the deleted file, lower-cased */
} DeletedFileNotice;

struct WriterCallback;

/* KEZ_WRITER_SET_RECYCLEINFO. */
typedef struct RecycleSettings {
  int32_t enable;          /*  0: 0 sets the threshold to 0 */
  float size;              /*  4: threshold in `unit` */
  int32_t unit;            /*  8: KEZ_UNIT_* */
  int32_t recycleOption;   /* 12: stored, not used */
  struct WriterCallback* callback; /* 16: receiver of recycle events, may be null */
  uint8_t reserved[108];   /* 20 (24 on 64-bit) */
} RecycleSettings;

/* KEZ_WRITER_SET_QUOTAINFO: kept by a backup writer, read by nothing. */
typedef struct QuotaInfo {
  int32_t value0;
  int32_t value1;
  uint8_t reserved[128];
} QuotaInfo;

/* KEZ_WRITER_SET_KEEPDAYS. */
typedef struct KDInfo {
  uint8_t bEnable;      /*  0 */
  char czGUID[40];      /*  1: NUL-terminated identifier */
  int32_t channel;      /* 41: -1 all channels */
  uint32_t dwDays;      /* 45: 0 disables the record */
  uint8_t reserved[128]; /* 49 */
} KDInfo;

/* KEZ_WRITER_SET_STORAGE_PATH. */
typedef struct StoragePathRecord {
  int32_t pathTag;      /* not read */
  char path[292];       /* NUL-terminated folder path */
} StoragePathRecord;

typedef struct StoragePathList {
  uint32_t count;
  StoragePathRecord* records;
} StoragePathList;

/* WRITER_STATUS_STORAGE.  When `drives` is null the library allocates an
 * array of `driveCount` records with the C library's calloc(), stores its
 * address in `drives` and hands it over: the host releases it with free()
 * (never with delete or another allocator's release) once it has read it;
 * the library keeps no pointer to it.  When no drive is listed, or the
 * allocation fails, nothing is allocated, `drives` stays null and
 * `driveCount` is 0.  A host that passes its own array gives room for 26
 * records (one per drive letter); the library cannot check its size. */
typedef struct DriveStatus {
  char root[4];           /*  0: lower-case drive letter, then NULs */
  int32_t driveKind;      /*  4: KEZ_DRIVE_* */
  int32_t recordType;     /*  8: always 3 */
  int64_t freeMB;         /* 12 */
  int64_t usedMB;         /* 20 */
  int64_t recordedBytes;  /* 28: written by recording-server writers */
  uint8_t reserved[32];   /* 36 */
} DriveStatus;

typedef struct StorageStatus {
  int32_t driveCount;
  DriveStatus* drives;
} StorageStatus;

#pragma pack(pop)

/* ------------------------------------------------------------------------ */
/* The host's callback object.  Its first word points to a table whose first
 * entry is OnEvent; the library calls nothing else and never releases it.
 * `data` is an integer or a pointer valid only during the call.  A C++ host
 * derives from WriterCallback and overrides OnEvent; it must be the first
 * virtual function of the class (declare no virtual destructor before it). */
#ifdef __cplusplus
struct WriterCallback {
  virtual int KEZ_STDCALL OnEvent(int context, int code, intptr_t data) = 0;

 protected:
  ~WriterCallback() = default;
};
#else
typedef struct WriterCallback WriterCallback;
typedef struct WriterCallbackVtbl {
  int(KEZ_STDCALL* OnEvent)(WriterCallback* self, int context, int code,
                            intptr_t data);
} WriterCallbackVtbl;
struct WriterCallback {
  const WriterCallbackVtbl* lpVtbl;
};
#endif

/* The host's channel-list object (_NVR_HOST_INFO.channelList when
 * channelListFlag is 2).  The library asks its serialised size, allocates
 * that many bytes and lets the object serialise itself into them in the
 * never-recycle format (little-endian): int32 6699, int32 count, then per
 * channel int32 6699 and int32 channel index (0-based), then a 32-byte label:
 * 40 + 8 * count bytes.  Serialize returns non-zero on success. */
#ifdef __cplusplus
struct KezChannelList {
  virtual int KEZ_STDCALL GetSerializedSize() = 0;
  virtual int KEZ_STDCALL Serialize(void* buffer, int size) = 0;

 protected:
  ~KezChannelList() = default;
};
#else
typedef struct KezChannelList KezChannelList;
typedef struct KezChannelListVtbl {
  int(KEZ_STDCALL* GetSerializedSize)(KezChannelList* self);
  int(KEZ_STDCALL* Serialize)(KezChannelList* self, void* buffer, int size);
} KezChannelListVtbl;
struct KezChannelList {
  const KezChannelListVtbl* lpVtbl;
};
#endif

/* ------------------------------------------------------------------------ */
/* The exports. */

/* Connects a writer of `type` (WRITER_TYPE_*) in the lowest free slot 1..255.
 * Returns the slot, also stored in *outSlot, or -1 (no free slot, unknown
 * type). */
KEZ_API int KEZ_STDCALL KezWriterConnect(int reserved1, uint32_t driveMask,
                                         int reserved3, const char* hostId,
                                         const char* hostFolderName,
                                         int reserved6, int type,
                                         int* outSlot);
/* Stops the slot's writer (closing every open file) and frees the slot.
 * Always 1. */
KEZ_API int KEZ_STDCALL KezWriterDisconnect(int slot);
/* Opens a stream; returns its id (also in *outStream), -1 on failure (the
 * reason arrives as WRITER_EVENT_ERROR), 0 for a negative slot. */
KEZ_API int KEZ_STDCALL KezWriterOpenDataStream(
    int slot, const StreamDescriptor* descriptor, int* outStream);
/* Hands one frame to the stream.  Recording-server slots return the intake
 * result (1 pre-record stored, 0 stored or refused, -1 disk below 1 GB). */
KEZ_API int KEZ_STDCALL KezWriterSendData(int slot, int stream,
                                          const FrameHeader* header,
                                          const char* data);
/* Asks the stream's file to be finished. */
KEZ_API int KEZ_STDCALL KezWriterCloseDataStream(int slot, int stream);
/* Registers the receiver of the writer's events.  Always 1. */
KEZ_API int KEZ_STDCALL KezWriterRegCallback(int slot,
                                             struct WriterCallback* callback);
/* Status query (WRITER_STATUS_*), recording-server slots only.  Always 1. */
KEZ_API int KEZ_STDCALL KezWriterGetWriterStatus(int slot, int code,
                                                 void* out);
/* Control commands (KEZ_WRITER_*).  Always 0. */
KEZ_API int KEZ_STDCALL KezWriterReserved(int slot, int command, void* data);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ------------------------------------------------------------------------ */
/* Layout pins: the sizes and offsets the host relies on. */
#ifdef __cplusplus
#define KEZ_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KEZ_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#define KEZ_PTR_EXTRA(n) ((sizeof(void*) - 4) * (n))

KEZ_STATIC_ASSERT(sizeof(KezSystemTime) == 16, "KezSystemTime");
KEZ_STATIC_ASSERT(sizeof(KezEventTime) == 12, "KezEventTime");
KEZ_STATIC_ASSERT(sizeof(StreamOpenResult) == 264, "StreamOpenResult");
KEZ_STATIC_ASSERT(sizeof(StreamDescriptor) == 102 + KEZ_PTR_EXTRA(2),
                  "StreamDescriptor");
KEZ_STATIC_ASSERT(offsetof(StreamDescriptor, expectedSize) == 4, "expectedSize");
KEZ_STATIC_ASSERT(offsetof(StreamDescriptor, channel) == 12, "channel");
KEZ_STATIC_ASSERT(offsetof(StreamDescriptor, fileName) == 14, "fileName");
KEZ_STATIC_ASSERT(offsetof(StreamDescriptor, streamFlags) == 78, "streamFlags");
KEZ_STATIC_ASSERT(offsetof(StreamDescriptor, format) == 79, "format");
KEZ_STATIC_ASSERT(offsetof(StreamDescriptor, eventKind) == 81, "eventKind");
KEZ_STATIC_ASSERT(offsetof(StreamDescriptor, eventTime) == 82, "eventTime");
KEZ_STATIC_ASSERT(offsetof(StreamDescriptor, openResult) == 94, "openResult");
KEZ_STATIC_ASSERT(offsetof(StreamDescriptor, videoFormat) ==
                      98 + KEZ_PTR_EXTRA(1),
                  "videoFormat");
KEZ_STATIC_ASSERT(sizeof(FrameHeader) == 30, "FrameHeader");
KEZ_STATIC_ASSERT(offsetof(FrameHeader, appendFlag) == 8, "appendFlag");
KEZ_STATIC_ASSERT(offsetof(FrameHeader, endOfStream) == 9, "endOfStream");
KEZ_STATIC_ASSERT(offsetof(FrameHeader, length) == 10, "length");
KEZ_STATIC_ASSERT(offsetof(FrameHeader, frameInfo) == 14, "frameInfo");
KEZ_STATIC_ASSERT(sizeof(VideoFrameInfo) == 100, "VideoFrameInfo");
KEZ_STATIC_ASSERT(offsetof(VideoFrameInfo, keyFlag) == 56, "keyFlag");
KEZ_STATIC_ASSERT(offsetof(VideoFrameInfo, time) == 60, "time");
KEZ_STATIC_ASSERT(offsetof(VideoFrameInfo, sequence) == 84, "sequence");
KEZ_STATIC_ASSERT(sizeof(AudioFormatInfo) == 64, "AudioFormatInfo");
KEZ_STATIC_ASSERT(offsetof(AudioFormatInfo, valid) == 56, "valid");
KEZ_STATIC_ASSERT(sizeof(VideoFormatInfo) == 100, "VideoFormatInfo");
KEZ_STATIC_ASSERT(offsetof(VideoFormatInfo, width) == 20, "width");
KEZ_STATIC_ASSERT(offsetof(VideoFormatInfo, height) == 24, "height");
KEZ_STATIC_ASSERT(offsetof(VideoFormatInfo, codec) == 32, "codec");
KEZ_STATIC_ASSERT(offsetof(VideoFormatInfo, extended) == 92, "extended");
KEZ_STATIC_ASSERT(sizeof(VideoFormatInfoExt) == 200, "VideoFormatInfoExt");
KEZ_STATIC_ASSERT(offsetof(VideoFormatInfoExt, subWidth) == 120, "subWidth");
KEZ_STATIC_ASSERT(offsetof(VideoFormatInfoExt, subHeight) == 124, "subHeight");
KEZ_STATIC_ASSERT(offsetof(VideoFormatInfoExt, subCodec) == 132, "subCodec");
KEZ_STATIC_ASSERT(sizeof(NvrChannelRecord) == 44, "NvrChannelRecord");
KEZ_STATIC_ASSERT(sizeof(_NVR_HOST_INFO) == 2817 + KEZ_PTR_EXTRA(1),
                  "_NVR_HOST_INFO");
KEZ_STATIC_ASSERT(offsetof(_NVR_HOST_INFO, hostType) == 15, "hostType");
KEZ_STATIC_ASSERT(offsetof(_NVR_HOST_INFO, hostName) == 16, "hostName");
KEZ_STATIC_ASSERT(offsetof(_NVR_HOST_INFO, neverRecycle) == 51, "neverRecycle");
KEZ_STATIC_ASSERT(offsetof(_NVR_HOST_INFO, channelCount) == 65, "channelCount");
KEZ_STATIC_ASSERT(offsetof(_NVR_HOST_INFO, channels) == 85, "channels");
KEZ_STATIC_ASSERT(offsetof(_NVR_HOST_INFO, serverName) == 2711, "serverName");
KEZ_STATIC_ASSERT(offsetof(_NVR_HOST_INFO, keepValue) == 2808, "keepValue");
KEZ_STATIC_ASSERT(offsetof(_NVR_HOST_INFO, channelListFlag) == 2812,
                  "channelListFlag");
KEZ_STATIC_ASSERT(offsetof(_NVR_HOST_INFO, channelList) == 2813, "channelList");
KEZ_STATIC_ASSERT(sizeof(WriterLoginInfo) == 3356, "WriterLoginInfo");
KEZ_STATIC_ASSERT(offsetof(WriterLoginInfo, hostDetail) == 108, "hostDetail");
KEZ_STATIC_ASSERT(offsetof(WriterLoginInfo, loginBlock) == 2756, "loginBlock");
KEZ_STATIC_ASSERT(sizeof(WriterErrorInfo) == 44 + KEZ_PTR_EXTRA(1),
                  "WriterErrorInfo");
KEZ_STATIC_ASSERT(offsetof(WriterErrorInfo, textSize) == 8 + KEZ_PTR_EXTRA(1),
                  "textSize");
KEZ_STATIC_ASSERT(sizeof(WriterFileCompletedInfo) == 288,
                  "WriterFileCompletedInfo");
KEZ_STATIC_ASSERT(offsetof(WriterFileCompletedInfo, chunkLength) == 260,
                  "chunkLength");
KEZ_STATIC_ASSERT(offsetof(WriterFileCompletedInfo, seconds) == 284, "seconds");
KEZ_STATIC_ASSERT(sizeof(_NVR_EVENT_INFO) == 199 + KEZ_PTR_EXTRA(1),
                  "_NVR_EVENT_INFO");
KEZ_STATIC_ASSERT(offsetof(_NVR_EVENT_INFO, startTime) == 1, "startTime");
KEZ_STATIC_ASSERT(offsetof(_NVR_EVENT_INFO, endTime) == 17, "endTime");
KEZ_STATIC_ASSERT(offsetof(_NVR_EVENT_INFO, eventKind) == 33, "eventKind");
KEZ_STATIC_ASSERT(offsetof(_NVR_EVENT_INFO, one) == 37, "one");
KEZ_STATIC_ASSERT(offsetof(_NVR_EVENT_INFO, fileLength) == 40, "fileLength");
KEZ_STATIC_ASSERT(offsetof(_NVR_EVENT_INFO, frameCount) == 44, "frameCount");
KEZ_STATIC_ASSERT(offsetof(_NVR_EVENT_INFO, zqdst) == 46, "zqdst");
KEZ_STATIC_ASSERT(offsetof(_NVR_EVENT_INFO, subFormat) == 47, "subFormat");
KEZ_STATIC_ASSERT(offsetof(_NVR_EVENT_INFO, drive) == 49, "drive");
KEZ_STATIC_ASSERT(offsetof(_NVR_EVENT_INFO, path) == 58, "path");
KEZ_STATIC_ASSERT(offsetof(_NVR_EVENT_INFO, frameInfoWidth) ==
                      62 + KEZ_PTR_EXTRA(1),
                  "frameInfoWidth");
KEZ_STATIC_ASSERT(offsetof(_NVR_EVENT_INFO, fileName) == 125 + KEZ_PTR_EXTRA(1),
                  "fileName");
KEZ_STATIC_ASSERT(sizeof(DeletedFileNotice) == 300, "DeletedFileNotice");
KEZ_STATIC_ASSERT(sizeof(RecycleSettings) == 128 + KEZ_PTR_EXTRA(1),
                  "RecycleSettings");
KEZ_STATIC_ASSERT(offsetof(RecycleSettings, size) == 4, "size");
KEZ_STATIC_ASSERT(offsetof(RecycleSettings, unit) == 8, "unit");
KEZ_STATIC_ASSERT(offsetof(RecycleSettings, callback) == 16, "callback");
KEZ_STATIC_ASSERT(sizeof(QuotaInfo) == 136, "QuotaInfo");
KEZ_STATIC_ASSERT(sizeof(KDInfo) == 177, "KDInfo");
KEZ_STATIC_ASSERT(offsetof(KDInfo, czGUID) == 1, "czGUID");
KEZ_STATIC_ASSERT(offsetof(KDInfo, channel) == 41, "KDInfo.channel");
KEZ_STATIC_ASSERT(offsetof(KDInfo, dwDays) == 45, "dwDays");
KEZ_STATIC_ASSERT(sizeof(StoragePathRecord) == 296, "StoragePathRecord");
KEZ_STATIC_ASSERT(sizeof(StoragePathList) == 8 + KEZ_PTR_EXTRA(1),
                  "StoragePathList");
KEZ_STATIC_ASSERT(sizeof(DriveStatus) == 68, "DriveStatus");
KEZ_STATIC_ASSERT(offsetof(DriveStatus, freeMB) == 12, "freeMB");
KEZ_STATIC_ASSERT(offsetof(DriveStatus, recordedBytes) == 28, "recordedBytes");
KEZ_STATIC_ASSERT(sizeof(StorageStatus) == 8 + KEZ_PTR_EXTRA(1),
                  "StorageStatus");

#undef KEZ_PTR_EXTRA

#endif /* KEZ_LOCAL_WRITER_H_ */
