// Plain or streaming stores for a batch whose output leaves the caches.
//
// Which of the two is faster depends on more than the sizes the routing
// rules see. When the last-level cache still holds the caller's arrays from
// the call before (a quiet host, a result array used again), plain stores,
// whose reads for ownership hit there, win; when the other cores' traffic
// keeps the memory busy and the arrays out of that cache, a core's speed is
// bound by the lines it moves, and streaming stores, which spare a read for
// every line written, win. One core, real double rows of 8192 points, 33.5
// MB of output: streaming 8-11 % slower in one phase of a shared host, 13-23
// % faster in another. So batches of at least kTunedBytes of output time
// their calls. Each kind of batch starts with the rule's kind, tries the
// other once, and takes the cheaper; it tries again when the chosen kind's
// calls grow dearer than its best, and, while it is away from the rule's
// kind, now and then to come back. Trying is not free: the first streamed
// call after plain ones writes over dirty lines of the cache (twice the
// time of a plain call), and plain calls after streamed ones take about ten
// calls to fill the cache again. The results are the same to the bit with
// either kind.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orvane::cpu_engine {

// Where a batch's store kind is chosen.
enum class StoreSite : uint8_t { C2CRows, RfftRows, IrfftRows, ShortC2C, ShortRfft, ShortIrfft };

// Outputs below this stay with the size rules (which stream none of them).
constexpr uint64_t kTunedBytes = uint64_t(16) << 20;
// Batches on more threads stay with the size rules too. Eight cores fill
// the memory's bandwidth with streamed lines in any phase (plain stores
// measured level or faster there), and the tries cost them more: after a
// streamed call, the plain ones stay up to a third slower for about eight
// calls while the cache fills again. Tuned on eight threads, real double
// rows of 16384 points ran 1.14-1.30 ms a call against 1.12-1.18 untuned,
// complex float rows of 256 points 0.57-0.63 against 0.53-0.58.
constexpr int kTunedThreads = 4;

// The choices and their measured costs, per kind of batch (site, thread
// count, row length, output size to a power of two). Thread-safe.
class StoreChooser {
 public:
  struct Key {
    StoreSite site;
    int threads;
    int n;
    int size_log2;
    bool operator==(const Key& o) const {
      return site == o.site && threads == o.threads && n == o.n && size_log2 == o.size_log2;
    }
  };
  static Key key_of(StoreSite site, int threads, int n, uint64_t out_bytes);

  // Whether the next call of this kind streams; rule: what the size rules
  // say, taken until the chooser has measured it.
  bool choose(const Key& key, bool rule);
  // The cost of a finished call (any unit proportional to time per byte).
  void record(const Key& key, bool stream, double cost);

  // Calls of the chosen kind whose least cost is its cost: a call slowed by
  // something else (an interrupt, a neighbour's burst) does not count.
  static constexpr int kRecent = 4;
  // Calls of the rule's kind before the first try: enough for plain stores
  // to fill the cache (one core, complex float rows of 256 points, 33.5 MB
  // of output: 4.9 ms at the second call, 3.7-3.9 from the 14th).
  static constexpr int kFirstTry = 16;
  // How much dearer than its best the chosen kind grows before the other
  // kind is tried again, and the calls between tries: from kFirstGap,
  // doubled up to kLongestGap while the tries confirm the choice.
  static constexpr double kSlack = 1.15;
  static constexpr int kFirstGap = 16;
  static constexpr int kLongestGap = 256;
  // Calls in a try of the other kind, by kind (plain, streaming); the least
  // cost of the last kRecent calls of a try (the last call of a shorter one)
  // counts. Plain stores after streaming ones find none of their lines in
  // the last-level cache, which takes about ten calls to hold the batch
  // again (one core, real double rows of 16384 points, 33.5 MB of output, on
  // a quiet host: from 9.9-10.3 ms a call to 7.7-8.0, against 8.0-8.4
  // streamed).
  static constexpr int kTryCalls[2] = {12, 2};
  // A call of a try past its first that costs this many times the chosen
  // kind ends the try: no filling of the cache closes such a gap (plain
  // stores on short rows cost 1.8 times streaming ones from memory).
  static constexpr double kGiveUp = 1.5;
  // Kinds of batch kept; a new one replaces the one unused the longest.
  static constexpr size_t kSlots = 64;

 private:
  struct Slot {
    Key key;
    uint64_t used = 0;
    bool rule = false;            // the size rules' kind
    bool current = false;         // the chosen kind
    bool warm = false;            // the first call (page faults, plans) not counted
    double recent[kRecent] = {};  // the chosen kind's last costs
    int filled = 0, next = 0;
    int calls = 0;                // counted calls of the rule's kind before the first try
    double best[2] = {0, 0};      // each kind's least cost, 0: none
    int gap = kFirstGap;
    int since_try = 0;
    int try_left = 0;             // calls of the try under way still to come
    double try_cost = 0;          // its least counted cost so far
    double cost() const;
    // The other kind has been tried (each try ends with a cost > 0).
    bool tried() const { return best[0] > 0 && best[1] > 0; }
  };
  Slot& find(const Key& key, bool rule);

  std::mutex mu_;
  std::vector<Slot> slots_;
  uint64_t tick_ = 0;
};

// One batch's choice: decided by begin (and given to nt_hint, which the
// store paths read), timed until destruction. Under ORVANE_NT, or when the
// batch may not stream (eligible false), is small or runs on many threads,
// it is the rule's choice, untimed.
class StoreTrial {
 public:
  StoreTrial() = default;
  StoreTrial(StoreSite site, int n, uint64_t out_bytes, bool eligible, bool rule) {
    begin(site, n, out_bytes, eligible, rule);
  }
  void begin(StoreSite site, int n, uint64_t out_bytes, bool eligible, bool rule);
  ~StoreTrial();
  StoreTrial(const StoreTrial&) = delete;
  StoreTrial& operator=(const StoreTrial&) = delete;

 private:
  bool timed_ = false;
  bool stream_ = false;
  StoreChooser::Key key_{};
  uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point t0_{};
};

}  // namespace orvane::cpu_engine
