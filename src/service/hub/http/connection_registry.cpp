/*
 * Shares a capped number of places between users by keeping a linked list of entries and a
 * per-user tally, both changed under one lock. A connection goes through admit, add and finally
 * remove; an eviction in between only marks the entry and asks it to close, so it stays listed,
 * and counted in count_, until remove runs. Progress, settled state and held output are atomics
 * the entries write without the lock and the victim choice and output shedding read. Starts are
 * tallied on the same user record, which lives until its last entry and last start are gone.
 */
#include "service/hub/http/connection_registry.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace orvane::hub {

ConnectionRegistry::Admission ConnectionRegistry::admit(std::string_view user) {
  std::lock_guard lock(mutex_);
  // Asked before the cap test, which leaves out evicted entries: with a cap of 100, 116 listed and
  // 20 leaving, only 96 count against the cap, yet 116 are still listed.
  if (count_ >= cap_ + kLeavingSlack && leaving_ > 0) return Admission::Wait;
  if (count_ - leaving_ < cap_) return Admission::Admit;
  auto found = users_.find(std::string(user));
  const UserShare* newcomer = found == users_.end() ? nullptr : &found->second;
  Entry* victim = choose_victim(newcomer, true);
  // Every connection is spared: one of a user holding more than the
  // newcomer's goes all the same.
  if (!victim) victim = choose_victim(newcomer, false);
  if (!victim) return Admission::Shed;
  evict_locked(*victim);
  return Admission::Admit;
}

ConnectionRegistry::Entry* ConnectionRegistry::choose_victim(const UserShare* newcomer, bool spare_recent) const {
  const std::size_t share = cap_ / kUserShareDivisor;
  const UserShare* heaviest = nullptr;
  for (const auto& [name, user] : users_)
    if (!heaviest || user.connections > heaviest->connections) heaviest = &user;
  // A newcomer whose user holds its share already takes the place of one of
  // that user's own connections. Otherwise a user past its share gives one up
  // to it, spared or not.
  const UserShare* only = nullptr;
  bool spare = spare_recent;
  const std::size_t newcomers = newcomer ? newcomer->connections : 0;
  // Tested first, so a user at its share keeps the spare rule even on the second call, and is
  // refused when its own connections are all spared. With a cap of 100 the share is 50.
  if (newcomers >= share) {
    only = newcomer;
    spare = true;
  } else if (heaviest && heaviest != newcomer && heaviest->connections > share) {
    only = heaviest;
    spare = false;
  } else if (!spare_recent) {
    // The heaviest user must lead by at least two, or the eviction would merely swap the two
    // users' places: 6 against 4 becomes 5 and 5, but 5 against 4 would become 4 and 5.
    if (!heaviest || heaviest == newcomer || heaviest->connections <= newcomers + 1) return nullptr;
    only = heaviest;
  }
  const Clock::rep spared_after = now_.load(std::memory_order_relaxed) -
                                  std::chrono::duration_cast<Clock::duration>(kProtectedFor).count();
  Entry* victim = nullptr;
  Clock::rep victim_progress = 0;
  for (Entry* entry = head_; entry; entry = entry->next_) {
    if (entry->evicted_ || (only && entry->user_ != only)) continue;
    Clock::rep progress = entry->progress_at_.load(std::memory_order_relaxed);
    // An entry without progress holds its opening time in progress_at_, so progressed_ is needed
    // to keep a merely new connection from being spared.
    if (spare && entry->progressed_.load(std::memory_order_relaxed) && progress > spared_after &&
        entry->settled_.load(std::memory_order_relaxed))
      continue;
    // The heavier user first, then the longest without progress, then the
    // longest open.
    bool better = !victim;
    if (!better) {
      std::size_t mine = entry->user_->connections, theirs = victim->user_->connections;
      better = mine != theirs ? mine > theirs
                              : progress != victim_progress ? progress < victim_progress
                                                            : entry->arrival_ < victim->arrival_;
    }
    if (better) {
      victim = entry;
      victim_progress = progress;
    }
  }
  return victim;
}

void ConnectionRegistry::evict_locked(Entry& entry) {
  // The flag makes later scans pass over the entry and tells remove that its user's connection
  // count has already been lowered here.
  entry.evicted_ = true;
  ++leaving_;
  --entry.user_->connections;
  entry.evict();
}

void ConnectionRegistry::add(Entry& entry, std::string_view user, Clock::time_point opened) {
  std::lock_guard lock(mutex_);
  // The reference stays good when the map rehashes, so the entry can keep a pointer to it until
  // the record is erased.
  UserShare& share = users_[std::string(user)];
  ++share.connections;
  ++share.entries;
  entry.user_ = &share;
  entry.progress_at_.store(opened.time_since_epoch().count(), std::memory_order_relaxed);
  entry.arrival_ = ++arrivals_;
  entry.listed_ = true;
  entry.next_ = head_;
  entry.prev_ = nullptr;
  if (head_) head_->prev_ = &entry;
  head_ = &entry;
  ++count_;
}

void ConnectionRegistry::remove(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (!entry.listed_) return;
  entry.listed_ = false;
  if (entry.prev_) entry.prev_->next_ = entry.next_;
  else head_ = entry.next_;
  if (entry.next_) entry.next_->prev_ = entry.prev_;
  --count_;
  if (entry.evicted_) --leaving_;
  else --entry.user_->connections;
  --entry.user_->entries;
  // With a start still out the record stays and entry.user_ with it, because give_back_start needs
  // both after the removal.
  forget_if_unused(entry);
}

// A user with no connection and no start left is dropped from the map.
void ConnectionRegistry::forget_if_unused(Entry& entry) {
  UserShare* share = entry.user_;
  if (share->entries > 0 || share->starts > 0) return;
  // The entry keeps no user name, so the record is found by its address.
  for (auto it = users_.begin(); it != users_.end(); ++it) {
    if (&it->second == share) {
      users_.erase(it);
      break;
    }
  }
  entry.user_ = nullptr;
}

bool ConnectionRegistry::take_start(Entry& entry) {
  std::lock_guard lock(mutex_);
  // The listed_ test comes first because an entry never added, or removed and forgotten, has a
  // null user_.
  if (!entry.listed_ || entry.starts_ >= kStartsPerConnection || entry.user_->starts >= kStartsPerUser ||
      starts_ >= kStartQueueLimit)
    return false;
  ++entry.starts_;
  ++entry.user_->starts;
  ++starts_;
  return true;
}

// Call once for each take_start that returned true, as the counts are lowered unchecked; it may
// come after remove, and then the last start drops the user's record.
void ConnectionRegistry::give_back_start(Entry& entry) {
  std::lock_guard lock(mutex_);
  --entry.starts_;
  --entry.user_->starts;
  --starts_;
  forget_if_unused(entry);
}

void ConnectionRegistry::tick(Clock::time_point now) {
  now_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  for (Entry* entry = head_; entry; entry = entry->next_) {
    if (!entry->evicted_) entry->tick();
  }
  shed_output();
}

// What the connections reported at their last tick: a second's lag, within
// the bound each connection keeps on its own output.
void ConnectionRegistry::shed_output() {
  for (auto& [name, share] : users_) share.output = 0;
  std::size_t total = 0;
  for (Entry* entry = head_; entry; entry = entry->next_) {
    if (entry->evicted_) continue;
    std::size_t held = entry->output_held_.load(std::memory_order_relaxed);
    entry->user_->output += held;
    total += held;
  }
  const std::size_t user_limit = kOutputBudget / kUserShareDivisor;
  // A lone user is held only to the whole budget of 64 MiB; the 32 MiB limit applies once a second
  // user is in the map.
  auto over = [&](const UserShare& share) { return users_.size() > 1 && share.output > user_limit; };
  bool any_over = total > kOutputBudget;
  for (const auto& [name, share] : users_) any_over |= over(share);
  if (!any_over) return;
  std::vector<Entry*> holders;
  for (Entry* entry = head_; entry; entry = entry->next_)
    if (!entry->evicted_ && entry->output_held_.load(std::memory_order_relaxed) > 0) holders.push_back(entry);
  // Those of a user over its share first, then the largest.
  auto rank = [&](const Entry* a, const Entry* b) {
    bool a_over = over(*a->user_), b_over = over(*b->user_);
    if (a_over != b_over) return a_over;
    return a->output_held_.load(std::memory_order_relaxed) > b->output_held_.load(std::memory_order_relaxed);
  };
  std::sort(holders.begin(), holders.end(), rank);
  for (Entry* entry : holders) {
    // Asked again for each holder, since evictions lower the sums: a user with 20 and 15 MiB loses
    // the 20, is then under 32 and keeps the other. The loop goes on because a later holder's user
    // may still be over.
    if (total <= kOutputBudget && !over(*entry->user_)) continue;
    std::size_t held = entry->output_held_.load(std::memory_order_relaxed);
    total -= held;
    entry->user_->output -= held;
    evict_locked(*entry);
  }
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

ConnectionRegistry::UserShare ConnectionRegistry::share_of(std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto found = users_.find(std::string(user));
  // Returns a copy, as the record may change or be erased once the lock is released; an unknown
  // user gets zeros.
  return found == users_.end() ? UserShare{} : found->second;
}

}  // namespace orvane::hub
