#pragma once
// Every kind of throw a callback handed to the library can end with: the library's side of it must stay
// working whichever comes.
#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

namespace wevra::test {

struct CallbackThrow {
  const char* name;
  std::function<void()> fault;
};

// A standard error, an exhausted heap, and a value of no exception type.
inline std::vector<CallbackThrow> everyKindOfThrow() {
  return {
      {"an error", [] { throw std::runtime_error("the callback failed"); }},
      {"an exhausted heap", [] { throw std::bad_alloc(); }},
      {"no exception type", [] { throw 46; }},
  };
}

}  // namespace wevra::test
