/* libportavix.so.1: virtual MIDI ports that applications on this machine use
 * like any MIDI port. A C interface, loaded by name at run time.
 *
 * Failing functions leave the reason in errno, using these codes:
 *   1 out of date, 3 no driver (no sequencer), 50 not supported,
 *   69 maximum number of ports, 87 invalid parameter, 122 the port's queue
 *   towards the applications is full (the message is dropped), 123 empty
 *   name, 160 invalid flags, 183 name in use.
 *
 * The data callback runs on a thread of the library. It receives the bytes
 * applications wrote to the port, in any grouping; length 0 means the port has
 * stopped working. No callback for a port runs after portavixClosePort of that
 * port returns. */
#ifndef PORTAVIX_H
#define PORTAVIX_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PORTAVIX_PORT PORTAVIX_PORT;

typedef struct PORTAVIX_GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} PORTAVIX_GUID;

typedef void (*PORTAVIX_CALLBACK)(PORTAVIX_PORT* port, const uint8_t* bytes, uint32_t length,
                                  void* instance);

#define PORTAVIX_DEFAULT_MAX_SYSEX 0x1fffe

PORTAVIX_PORT* portavixCreatePort(const char* name, PORTAVIX_CALLBACK callback, void* instance);
PORTAVIX_PORT* portavixCreatePortEx(const char* name, PORTAVIX_CALLBACK callback, void* instance,
                                    uint32_t maxSysexLength);
PORTAVIX_PORT* portavixCreatePortEx2(const char* name, PORTAVIX_CALLBACK callback, void* instance,
                                     uint32_t maxSysexLength, uint32_t flags);
/* `callback` may be NULL: received data is then kept for portavixGetData. */
PORTAVIX_PORT* portavixCreatePortEx3(const char* name, PORTAVIX_CALLBACK callback, void* instance,
                                     uint32_t maxSysexLength, uint32_t flags,
                                     const PORTAVIX_GUID* manufacturer,
                                     const PORTAVIX_GUID* product);
void portavixClosePort(PORTAVIX_PORT* port);
/* One complete MIDI message or SysEx block towards the applications. */
bool portavixSendData(PORTAVIX_PORT* port, const uint8_t* bytes, uint32_t length);
/* For ports made without a callback: the oldest received piece. On entry
 * *length is the buffer size, on return the piece's size; false with errno 122
 * when the buffer is too small (nothing is taken), 259 when nothing is there. */
bool portavixGetData(PORTAVIX_PORT* port, uint8_t* buffer, uint32_t* length);
/* The version text; the numbers are stored where the pointers are not NULL. */
const char* portavixGetVersion(uint16_t* major, uint16_t* minor, uint16_t* release,
                               uint16_t* build);
/* Process ids of the applications connected to the port. */
bool portavixGetProcesses(PORTAVIX_PORT* port, uint64_t* processIds, uint32_t* count);
/* Makes the port stop working: its callback receives length 0, sends fail. */
bool portavixShutdown(PORTAVIX_PORT* port);
/* Non-zero: the library writes what it does to standard error. */
uint32_t portavixLogging(uint32_t logMask);

#ifdef __cplusplus
}
#endif

#endif
