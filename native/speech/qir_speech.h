/* Live speech recognition that QIR Desktop loads by symbol name: the default input of the
 * sound server, recognized continuously on this computer, with the last five seconds of
 * audio kept at 16 kHz mono for a snapshot file. Plain C functions, callable from any
 * thread; everything the library reports goes out through the three callbacks, which it
 * may call from any of its threads with texts valid only for the duration of the call. */
#ifndef QIR_SPEECH_H
#define QIR_SPEECH_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QIR_SPEECH_EXPORT __attribute__((visibility("default")))
#else
#define QIR_SPEECH_EXPORT
#endif

typedef void (*qir_speech_transcript_fn)(const char* text, bool is_final);
typedef void (*qir_speech_text_fn)(const char* text);

/* Replaces the three callbacks at once; each may be null. */
QIR_SPEECH_EXPORT void qir_speech_set_callbacks(qir_speech_transcript_fn transcript, qir_speech_text_fn state,
                                                qir_speech_text_fn error);
/* Where snapshots are written (UTF-8); null: no snapshot is written. */
QIR_SPEECH_EXPORT void qir_speech_set_audio_path(const char* path);
/* Writes the ring's samples (32-bit little-endian floats, 16 kHz mono, oldest first) to the
 * snapshot path now, on the calling thread; nothing when the ring is empty. */
QIR_SPEECH_EXPORT void qir_speech_snapshot_ring(void);
/* 0: start accepted (the sound server is reached and capture starts asynchronously) or
 * already running; 1: no recognizer model is installed. */
QIR_SPEECH_EXPORT int32_t qir_speech_start(void);
/* Queues the stop; it reports "stopped" through the state callback. */
QIR_SPEECH_EXPORT void qir_speech_stop(void);
/* Queues a fresh recognition of the next utterance while capture stays live. */
QIR_SPEECH_EXPORT void qir_speech_reset(void);

#ifdef __cplusplus
}
#endif

#endif
