// A text that many threads read and a few replace: an immutable string swapped whole, so a reader
// never sees half a change and keeps its copy alive as long as it needs it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/mutex.h"

namespace korvane {

class SharedText {
 public:
  explicit SharedText(std::string initial)
      : text_(std::make_shared<const std::string>(std::move(initial))) {}
  std::shared_ptr<const std::string> Get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void Set(std::string text) {
    auto next = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lock(mutex_);
    text_.swap(next);
  }

 private:
  mutable Mutex mutex_;  // leaf lock (docs/architecture.md): nothing else is taken under it
  std::shared_ptr<const std::string> text_ GUARDED_BY(mutex_);
};

}  // namespace korvane
