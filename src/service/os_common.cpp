// The parts of the launch (service/hub/os/os_process.hpp) that read the same on
// every platform, built into each platform's OS layer beside its own files: the
// one kept private copy, the staging of a copy's writes, and launch() over the
// platform's launch_image().
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "service/hub/os/os.hpp"
#include "service/hub/os/sync.hpp"
#include "service/os_copy.hpp"

namespace orvane::os {

namespace {

// The one kept copy. Replaced copies are released outside the lock: releasing
// one closes its handle and, on Windows, removes its directory.
class CopyKeeper {
 public:
  static CopyKeeper& get() {
    static CopyKeeper* const keeper = new CopyKeeper();
    return *keeper;
  }
  std::shared_ptr<const KeptCopy> find(std::string_view pinned_digest, std::string_view name) {
    std::lock_guard lock(mutex_);
    if (kept_ && !pinned_digest.empty() && kept_->pinned_digest == pinned_digest && kept_->name == name) return kept_;
    return nullptr;
  }
  std::shared_ptr<const KeptCopy> replace(std::shared_ptr<const KeptCopy> copy) {
    std::lock_guard lock(mutex_);
    return std::exchange(kept_, std::move(copy));
  }
  std::shared_ptr<const KeptCopy> drop(const KeptCopy* copy) {
    std::lock_guard lock(mutex_);
    return kept_.get() == copy ? std::exchange(kept_, nullptr) : nullptr;
  }

 private:
  Mutex mutex_;
  std::shared_ptr<const KeptCopy> kept_;  // GUARDED_BY(mutex_)
};

}  // namespace

std::shared_ptr<const KeptCopy> kept_copy_for(std::string_view pinned_digest, std::string_view name) {
  return CopyKeeper::get().find(pinned_digest, name);
}

void keep_copy(std::shared_ptr<const KeptCopy> copy) { (void)CopyKeeper::get().replace(std::move(copy)); }

void forget_copy(const KeptCopy* copy) { (void)CopyKeeper::get().drop(copy); }

Result<LaunchedChild, std::string> launch(VerifiedFile& file, std::string_view arg) {
  auto launched = launch_image(file, arg);
  // A kept copy that failed to launch, found changed or for any other reason,
  // is not tried again: the next start writes a new copy.
  if (!launched && file.kept_copy()) forget_copy(file.kept_copy().get());
  return launched;
}

std::string_view file_name_of(std::string_view path, char separator) {
  std::size_t at = path.rfind(separator);
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

void append_to_copy(VerifiedFile::Copy& copy, std::span<const unsigned char> bytes) {
  if (!copy.failure.empty()) return;
  if (copy.staged.capacity() < kCopyPiece) copy.staged.reserve(kCopyPiece);
  while (!bytes.empty()) {
    std::size_t take = std::min(bytes.size(), kCopyPiece - copy.staged.size());
    copy.staged.insert(copy.staged.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (copy.staged.size() == kCopyPiece) {
      flush_copy(copy);
      if (!copy.failure.empty()) return;
    }
  }
}

void flush_copy(VerifiedFile::Copy& copy) {
  if (copy.failure.empty() && !copy.staged.empty()) {
    copy.failure = write_to_copy(copy.handle, copy.staged);
  }
  copy.staged.clear();
}

}  // namespace orvane::os
