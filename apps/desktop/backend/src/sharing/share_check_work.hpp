#pragma once
// The work of the reader's check's long judgements, told as it goes so that the check looks at
// its clock within them.

#include <cstddef>
#include <type_traits>

namespace orbel::desktop::sharing::check {

// Where a judgement whose work grows with its text tells that work as it goes, in characters
// read: the caller counts it toward its looks at the clock. Once it answers true (the deadline
// passed), it answers true from then on, and the judgement stops and answers local: its caller
// withholds what it read unread. Borrows the callable it is made from; empty, it counts nothing.
class WorkMeter {
 public:
  WorkMeter() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, WorkMeter>)
  WorkMeter(F& tell)  // NOLINT(google-explicit-constructor)
      : object_(&tell),
        call_([](void* object, std::size_t characters) {
          return static_cast<bool>((*static_cast<F*>(object))(characters));
        }) {}
  // Whether to stop.
  bool operator()(std::size_t characters) const {
    return call_ != nullptr && call_(object_, characters);
  }
  explicit operator bool() const { return call_ != nullptr; }

 private:
  void* object_ = nullptr;
  bool (*call_)(void*, std::size_t) = nullptr;
};

// Characters a metered judgement reads between two tellings of its work.
inline constexpr std::size_t kWorkTold = std::size_t{1} << 14;

}  // namespace orbel::desktop::sharing::check
