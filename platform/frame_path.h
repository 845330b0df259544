// KEZ_FRAME_PATH marks the functions that every frame passes through on the
// host's thread.  The toolchain gathers them into one run of code: a camera
// sends its next frame 33 ms after the last, by which time the way's code
// has left the caches and the TLB, and ten scattered pages of it cost ten
// page-table walks more than one or two pages together.
#ifndef KEZ_PLATFORM_FRAME_PATH_H_
#define KEZ_PLATFORM_FRAME_PATH_H_

#if defined(__GNUC__)
#define KEZ_FRAME_PATH __attribute__((hot))
#else
#define KEZ_FRAME_PATH
#endif

#endif  // KEZ_PLATFORM_FRAME_PATH_H_
