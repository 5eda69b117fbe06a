#pragma once
// Why a command stopped before doing its work, as a value its steps return:
// the text of the ERROR record that said so. A step that can stop returns
// OrStop<T>, its value or the reason, so that the command's end knows why it
// stopped from the step itself (the results file names it).

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/log.h"

namespace ostrel {

struct StopReason {
  std::string text;
};

// Logs `text` as one ERROR record and returns it as the reason.
StopReason stop_with(std::string text);
// The same for a record that holds outside text (log::outside): the
// reason is the record's text, escaped as logged.
StopReason stop_with(const log::Message& message);

template <class T>
class OrStop {
 public:
  OrStop(T value) : held_(std::in_place_index<0>, std::move(value)) {}
  OrStop(StopReason reason) : held_(std::in_place_index<1>, std::move(reason)) {}

  explicit operator bool() const { return held_.index() == 0; }
  T& operator*() { return std::get<0>(held_); }
  const T& operator*() const { return std::get<0>(held_); }
  T* operator->() { return &std::get<0>(held_); }
  const T* operator->() const { return &std::get<0>(held_); }
  T value_or(T other) const { return *this ? **this : std::move(other); }
  // Only when the step stopped.
  const StopReason& stop() const { return std::get<1>(held_); }

 private:
  std::variant<T, StopReason> held_;
};

// A step with no value of its own: done, or why it stopped. Tests as a
// bool (true: done), for callers that only ask whether it went.
class Done {
 public:
  Done() = default;
  Done(StopReason reason) : reason_(std::move(reason)) {}

  operator bool() const { return !reason_; }
  // Only when the step stopped.
  const StopReason& stop() const { return *reason_; }

 private:
  std::optional<StopReason> reason_;
};

}  // namespace ostrel
