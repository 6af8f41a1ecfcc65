#pragma once
// Result codes of the engine's management operations: 0 success, positive
// warnings (done, but adjusted), negative errors (nothing done).

#include <cstdint>
#include <string>

namespace orvanet {

using TResult = int32_t;

inline constexpr TResult RESULT_OK = 0;
inline constexpr TResult RESULT_NAME_CHANGED = 5;
inline constexpr TResult RESULT_PORT_CHANGED = 6;
inline constexpr TResult RESULT_BONJOUR_NAME_CHANGED = 7;
inline constexpr TResult RESULT_INVALID_ARGUMENT = static_cast<TResult>(0x80000001u);
inline constexpr TResult RESULT_ALREADY_EXISTS = static_cast<TResult>(0x80000002u);
inline constexpr TResult RESULT_DOES_NOT_EXIST = static_cast<TResult>(0x80000003u);
inline constexpr TResult RESULT_WRONG_STATE = static_cast<TResult>(0x80000004u);
inline constexpr TResult RESULT_MIDI_PORT_FAILED = static_cast<TResult>(0x80000005u);
// The service did the change but could not save the configuration.
inline constexpr TResult RESULT_NOT_SAVED = static_cast<TResult>(0x80000006u);

std::string ResultText(TResult code);
inline bool ResultFailed(TResult code) {
  return code < 0;
}

} // namespace orvanet
