#pragma once
// The core slot locks a program's application state would carry, for tests
// that accept held memory changes without a state of their own.
#include "memory/storage.hpp"

namespace test_support {

inline memory::storage::CoreDocumentLocks& slot_locks() {
  static memory::storage::CoreDocumentLocks locks;
  return locks;
}

}  // namespace test_support
