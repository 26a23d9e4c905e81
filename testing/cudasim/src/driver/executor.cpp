/*
 * Runs a kernel grid on the host: each thread of a block is a fiber, and a pool of worker threads
 * shares out the blocks. run_grid publishes a Job on its own stack, wakes the workers and waits
 * until the last one has let go of it. A worker claims block numbers from an atomic counter and
 * runs each block to its end, switching fibers only when one waits at a barrier or warp operation,
 * faults or exits. Memory and arithmetic faults inside a kernel come back through a signal handler
 * and become the launch's error code and message.
 */
#include "executor.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "../common/env.h"
#include "state.h"
#include "sync_points.h"

namespace fctx = boost::context::detail;

struct CudasimTlsIndex {
  unsigned long module;
  unsigned long offset;
};
// Returns the calling thread's copy of a module's thread-local block, which is how a worker
// reaches its own static shared memory.
extern "C" void* __tls_get_addr(CudasimTlsIndex*);

namespace cudasim {
namespace {

// Each Worker has this many slots, and run_block indexes them by thread number without a check, so
// a launch must not have larger blocks.
constexpr int kMaxThreads = 1024;
constexpr unsigned char kNaNByte = 0xff;

size_t page_size() {
  static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return p;
}
size_t round_up(size_t n, size_t a) { return (n + a - 1) / a * a; }


// The extra page at the low end is the guard, since stacks grow down: 256 KiB with 4096-byte pages
// maps 266240 bytes. The recorded size includes the guard. Returns null if the mapping fails.
Stack* new_stack(size_t size) {
  const size_t page = page_size();
  const size_t total = round_up(size, page) + page;
  void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  mprotect(m, page, PROT_NONE);
  return new Stack{static_cast<char*>(m), total};
}

struct Job {
  const KernelInfo* kernel;
  void** params;
  Dim grid, block;
  unsigned shared;
  bool reverse;  // run threads from the highest id down between barriers
  size_t tls_modid, tls_size;
  uint64_t blocks;
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  CUresult code = CUDA_SUCCESS;
  std::string message;

  // The first failure wins and later ones are dropped; the flag then stops the other workers
  // before their next block.
  void fail(CUresult c, const std::string& m) {
    std::lock_guard<std::mutex> lk(mu);
    if (code == CUDA_SUCCESS) {
      code = c;
      message = m;
    }
    failed = true;
  }
};

struct Worker {
  int id = 0;
  std::vector<Slot> slots = std::vector<Slot>(kMaxThreads);
  std::vector<Stack*> free_stacks;
  size_t stack_size = 0;
  // Where a fiber jumps to give up control. A context is good for one jump, so it is replaced on
  // every switch.
  fctx::fcontext_t sched = nullptr;
  Job* job = nullptr;
  int nthreads = 0;
  unsigned char* smem_map = nullptr;  // dynamic shared memory, guard page after it
  size_t smem_cap = 0;
  sigjmp_buf jmp;
  volatile sig_atomic_t in_kernel = 0;
  void* fault_addr = nullptr;
  int fault_sig = 0;
  const char* fault_text = nullptr;
  std::vector<char> altstack;
};

// The initial-exec model reads these at a fixed offset from the thread pointer, without a call
// that might allocate, so on_fault can use tl_worker inside a signal handler.
__attribute__((tls_model("initial-exec"))) thread_local Worker* tl_worker = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local Slot* tl_slot = nullptr;

// ---- the kernel-facing runtime -------------------------------------------

Lane* rt_self() { return &tl_slot->lane; }

// Returns when resume next picks this slot; the caller must set its status first, because the
// scheduler decides by it.
void yield_to_scheduler() {
  Worker* w = tl_worker;
  fctx::transfer_t t = fctx::jump_fcontext(w->sched, nullptr);
  w->sched = t.fctx;
}

int rt_barrier(int site, int kind, int pred) {
  Slot* me = tl_slot;
  me->status = kWaitBar;
  me->site = site;
  me->bar_kind = kind;
  me->pred = pred != 0;
  yield_to_scheduler();
  return me->bar_result;
}

// The request is passed by pointer and stays valid because the calling fiber is parked until it is
// resumed.
void rt_warp(WarpReq* r) {
  Slot* me = tl_slot;
  me->status = kWaitWarp;
  me->req = r;
  me->site = r->site;
  yield_to_scheduler();
}

// Bit k stands for the k-th thread of the caller's group of 32. For thread 37 of 40, base is 32
// and bits 0 to 7 can be set; exited threads drop out.
unsigned rt_active_mask() {
  Worker* w = tl_worker;
  const int base = tl_slot->index & ~31;
  unsigned m = 0;
  for (int i = base; i < std::min(base + 32, w->nthreads); ++i)
    if (w->slots[i].status != kExited) m |= 1u << (i - base);
  return m;
}

// Does not come back: run_block sees kFaulted, fails the job and abandons the fiber. Just the
// pointer is kept, so the text must outlive the yield.
void rt_fault(const char* what) {
  tl_worker->fault_text = what;
  tl_slot->status = kFaulted;
  yield_to_scheduler();
}

const Runtime g_runtime = {kAbiVersion, rt_self, rt_barrier, rt_warp, rt_active_mask, rt_fault};

// ---- fibers ----------------------------------------------------------------

void fiber_main(fctx::transfer_t t) {
  Worker* w = tl_worker;
  w->sched = t.fctx;
  Slot* me = static_cast<Slot*>(t.data);
  w->job->kernel->entry(w->job->params);
  me->status = kExited;
  // A fiber has no caller to return to, so it leaves by a last jump, and resume then recycles its
  // stack.
  fctx::jump_fcontext(w->sched, nullptr);
  __builtin_unreachable();
}

Stack* take_stack(Worker* w) {
  if (!w->free_stacks.empty()) {
    Stack* s = w->free_stacks.back();
    w->free_stacks.pop_back();
    return s;
  }
  return new_stack(w->stack_size);
}

// Stacks are taken at a thread's first run and returned at its exit, so a block whose threads
// never wait gets by with a single stack.
void resume(Worker* w, Slot* s) {
  tl_slot = s;
  if (!s->started) {
    s->stack = take_stack(w);
    if (!s->stack) {
      w->fault_text = "cannot map a fiber stack";
      s->status = kFaulted;
      return;
    }
    // make_fcontext wants the top of the stack, and a size that leaves out the guard page.
    s->ctx = fctx::make_fcontext(s->stack->map + s->stack->map_size, s->stack->map_size - page_size(),
                                 fiber_main);
    s->started = true;
  }
  fctx::transfer_t t = fctx::jump_fcontext(s->ctx, s);
  s->ctx = t.fctx;
  if (s->status == kExited) {
    w->free_stacks.push_back(s->stack);
    s->stack = nullptr;
  }
}

// ---- block scheduling --------------------------------------------------------

void reclaim_stacks(Worker* w) {
  for (int i = 0; i < w->nthreads; ++i) {
    Slot& s = w->slots[i];
    if (s.stack) {
      w->free_stacks.push_back(s.stack);
      s.stack = nullptr;
    }
  }
}

std::string describe_address(void* addr, bool* is_memory) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  char buf[256];
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  for (const auto& kv : d.allocs) {
    const Allocation& al = kv.second;
    if (a >= al.map && a < al.map + al.map_size) {
      *is_memory = true;
      if (a >= al.base + al.size)
        std::snprintf(buf, sizeof buf, "address %#lx is %lu bytes past the end of the %zu-byte allocation at %#lx",
                      static_cast<unsigned long>(a), static_cast<unsigned long>(a - al.base - al.size),
                      al.size, static_cast<unsigned long>(al.base));
      else
        std::snprintf(buf, sizeof buf, "address %#lx is %lu bytes before the %zu-byte allocation at %#lx",
                      static_cast<unsigned long>(a), static_cast<unsigned long>(al.base - a), al.size,
                      static_cast<unsigned long>(al.base));
      return buf;
    }
  }
  *is_memory = true;
  std::snprintf(buf, sizeof buf, "address %#lx is not in any allocation", static_cast<unsigned long>(a));
  return buf;
}

bool run_block(Worker* w, Job& j, uint64_t b) {
  // Block numbers run through x first: in a 4x3x2 grid, block 17 is x = 17 % 4 = 1, y = 4 % 3 = 1,
  // z = 17 / 12 = 1.
  const Dim bid{static_cast<unsigned>(b % j.grid.x), static_cast<unsigned>((b / j.grid.x) % j.grid.y),
                static_cast<unsigned>(b / (static_cast<uint64_t>(j.grid.x) * j.grid.y))};
  const int n = static_cast<int>(j.block.x * j.block.y * j.block.z);
  w->nthreads = n;
  w->fault_text = nullptr;
  // Shared memory starts out as NaN bytes in every block, so reads of
  // unwritten shared memory show up.
  if (j.tls_size) {
    CudasimTlsIndex ti{j.tls_modid, 0};
    std::memset(__tls_get_addr(&ti), kNaNByte, j.tls_size);
  }
  unsigned char* end = w->smem_map + w->smem_cap;
  // Dynamic shared memory is placed against the guard page at the end, so running past it faults.
  // The start is rounded down to 16 bytes: a request for 100 begins 112 bytes before the end.
  unsigned char* dyn = reinterpret_cast<unsigned char*>(reinterpret_cast<uintptr_t>(end - j.shared) & ~uintptr_t(15));
  std::memset(dyn, kNaNByte, static_cast<size_t>(end - dyn));
  for (int i = 0; i < n; ++i) {
    Slot& s = w->slots[i];
    s.lane.thread_idx = Dim{i % j.block.x, (i / j.block.x) % j.block.y, i / (j.block.x * j.block.y)};
    s.lane.block_idx = bid;
    s.lane.block_dim = j.block;
    s.lane.grid_dim = j.grid;
    s.lane.dyn_smem = dyn;
    s.index = i;
    s.status = kReady;
    s.started = false;
    s.stack = nullptr;
  }
  const std::string where = "kernel " + std::string(j.kernel->name) + ", block " + dim_text(bid) + ": ";
  w->in_kernel = 1;
  // Returns 0 when set up and nonzero when on_fault jumps here, off the fiber's stack and with the
  // signal mask restored. tl_slot still names the thread that was running.
  if (sigsetjmp(w->jmp, 1)) {
    Slot* s = tl_slot;
    bool is_memory = false;
    std::string text;
    CUresult code = CUDA_ERROR_LAUNCH_FAILED;
    if (w->fault_sig == SIGFPE) {
      text = "arithmetic fault (integer division by zero?)";
    } else {
      const uintptr_t a = reinterpret_cast<uintptr_t>(w->fault_addr);
      const uintptr_t lo = s && s->stack ? reinterpret_cast<uintptr_t>(s->stack->map) : 0;
      const uintptr_t smem_end = reinterpret_cast<uintptr_t>(w->smem_map + w->smem_cap);
      if (lo && a >= lo && a < lo + page_size()) {
        text = "fiber stack overflow (raise CUDASIM_STACK_KB)";
      } else if (a >= smem_end && a < smem_end + page_size()) {
        text = "access " + std::to_string(a - smem_end) + " bytes past the end of the block's " +
               std::to_string(j.shared) + "-byte dynamic shared memory";
        code = CUDA_ERROR_ILLEGAL_ADDRESS;
      } else {
        text = describe_address(w->fault_addr, &is_memory);
        code = CUDA_ERROR_ILLEGAL_ADDRESS;
      }
    }
    j.fail(code, where + "thread " + (s ? dim_text(s->lane.thread_idx) : std::string("?")) + ": " + text);
    reclaim_stacks(w);
    return false;
  }
  std::string err;
  for (;;) {
    // Each group of 32 runs until it can get no further: run the ready threads, let complete_warp
    // finish a warp operation, and repeat while it reports progress. Only when all groups are
    // stuck or done is release_barrier asked to free waiting threads; 0 from it ends the block,
    // and a negative result from either call fails the job.
    for (int wi = 0; wi < n; wi += 32) {
      // Reverse order also takes the groups from the top: with 70 threads wb is 64, 32, 0, and the
      // first group runs 69 down to 64.
      const int wb = j.reverse ? ((n - 1) & ~31) - wi : wi;
      const int we = std::min(n, wb + 32);
      for (;;) {
        bool ran = false;
        for (int k = wb; k < we; ++k) {
          const int i = j.reverse ? we - 1 - (k - wb) : k;
          Slot& s = w->slots[i];
          if (s.status != kReady) continue;
          resume(w, &s);
          ran = true;
          if (s.status == kFaulted) {
            w->in_kernel = 0;
            j.fail(CUDA_ERROR_LAUNCH_FAILED,
                   where + "thread " + dim_text(s.lane.thread_idx) + ": " + w->fault_text);
            reclaim_stacks(w);
            return false;
          }
        }
        if (!ran) break;
        const int r = complete_warp(w->slots.data(), w->nthreads, wb, we, &err);
        if (r < 0) {
          w->in_kernel = 0;
          j.fail(CUDA_ERROR_LAUNCH_FAILED, where + err);
          reclaim_stacks(w);
          return false;
        }
        if (r == 0) break;
      }
    }
    const int r = release_barrier(w->slots.data(), w->nthreads, &err);
    if (r == 0) break;
    if (r < 0) {
      w->in_kernel = 0;
      j.fail(CUDA_ERROR_LAUNCH_FAILED, where + err);
      reclaim_stacks(w);
      return false;
    }
  }
  w->in_kernel = 0;
  return true;
}

// ---- faults --------------------------------------------------------------------

struct sigaction g_old_segv, g_old_bus, g_old_fpe;

void on_fault(int sig, siginfo_t* si, void*) {
  Worker* w = tl_worker;
  if (w && w->in_kernel) {
    // Cleared before the jump, so a fault while the report is being built is not taken for the
    // kernel's.
    w->in_kernel = 0;
    w->fault_sig = sig;
    w->fault_addr = si->si_addr;
    siglongjmp(w->jmp, 1);
  }
  // Not a kernel's fault: hand it back to whoever handled it before.
  struct sigaction* old = sig == SIGSEGV ? &g_old_segv : sig == SIGBUS ? &g_old_bus : &g_old_fpe;
  // Returning retries the faulting instruction, which then faults under the earlier handler. A
  // signal sent by a process has a code of 0 or less and no instruction to retry, so it is raised
  // again.
  sigaction(sig, old, nullptr);
  if (si->si_code <= 0) raise(sig);
}

void install_fault_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &g_old_segv);
  sigaction(SIGBUS, &sa, &g_old_bus);
  sigaction(SIGFPE, &sa, &g_old_fpe);
}

// ---- the worker pool -------------------------------------------------------------

struct Pool {
  std::mutex mu;
  std::condition_variable wake, done;
  std::vector<Worker*> workers;
  Job* job = nullptr;
  uint64_t generation = 0;
  int participants = 0;
  int busy = 0;
};

// Returns a reference to the pointer so that run_grid can put a fresh pool in place after a fork.
Pool*& pool_ptr() {
  static Pool* p = new Pool;
  return p;
}
Pool& pool() { return *pool_ptr(); }

// The area only grows, and its old contents are lost, which is harmless because run_block fills it
// anew for each block.
bool ensure_smem(Worker* w, size_t need) {
  if (need <= w->smem_cap && w->smem_map) return true;
  const size_t page = page_size();
  const size_t cap = round_up(std::max<size_t>(need, 49152), page);
  if (w->smem_map) munmap(w->smem_map, w->smem_cap + page);
  void* m = mmap(nullptr, cap + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (m == MAP_FAILED) {
    w->smem_map = nullptr;
    w->smem_cap = 0;
    return false;
  }
  mprotect(static_cast<char*>(m) + cap, page, PROT_NONE);
  w->smem_map = static_cast<unsigned char*>(m);
  w->smem_cap = cap;
  return true;
}

void work(Worker* w, Job& j) {
  if (!ensure_smem(w, j.shared)) {
    j.fail(CUDA_ERROR_OUT_OF_MEMORY, "cannot map shared memory");
    return;
  }
  w->job = &j;
  for (;;) {
    if (j.failed) return;
    const uint64_t b = j.next.fetch_add(1);
    if (b >= j.blocks) return;
    if (!run_block(w, j, b)) return;
  }
}

void worker_loop(Worker* w) {
  tl_worker = w;
  stack_t ss;
  ss.ss_sp = w->altstack.data();
  ss.ss_size = w->altstack.size();
  ss.ss_flags = 0;
  // A fiber that has overflowed its stack has no room for a handler, so on_fault runs on this
  // separate one.
  sigaltstack(&ss, nullptr);
  Pool& p = pool();
  uint64_t seen = 0;
  for (;;) {
    Job* j;
    {
      std::unique_lock<std::mutex> lk(p.mu);
      p.wake.wait(lk, [&] { return p.generation != seen; });
      seen = p.generation;
      // With 3 participants, workers 0 to 2 take the job; the rest go back to waiting and must not
      // touch busy, which does not count them.
      if (w->id >= p.participants) continue;
      j = p.job;
    }
    work(w, *j);
    std::lock_guard<std::mutex> lk(p.mu);
    // Counted down after the worker's last use of the Job, because run_grid destroys it once busy
    // reaches 0.
    if (--p.busy == 0) p.done.notify_all();
  }
}

void start_pool() {
  Pool& p = pool();
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const int n = static_cast<int>(env_long("CUDASIM_THREADS", std::min(hw, 8u), 1, 256));
  const size_t stack_kb = static_cast<size_t>(env_long("CUDASIM_STACK_KB", 256, 16, 1 << 20));
  static std::once_flag handlers;
  // A second installation would save on_fault itself as the earlier handler. A forked child
  // inherits both the handlers and this flag.
  std::call_once(handlers, install_fault_handlers);
  for (int i = 0; i < n; ++i) {
    Worker* w = new Worker;
    w->id = i;
    w->stack_size = stack_kb * 1024;
    w->altstack.resize(std::max<size_t>(65536, SIGSTKSZ));
    p.workers.push_back(w);
    std::thread(worker_loop, w).detach();
  }
}

}  // namespace

const Runtime& kernel_runtime() { return g_runtime; }

CUresult run_grid(const GridLaunch& g, std::string* message) {
  static std::mutex launch_mu;  // one grid at a time: every grid gets all workers
  static pid_t pool_pid = 0;
  std::lock_guard<std::mutex> launch_lock(launch_mu);
  if (pool_pid != getpid()) {
    // First launch, or first in a forked child, which has none of the
    // parent's worker threads.
    if (pool_pid != 0) pool_ptr() = new Pool;
    pool_pid = getpid();
    start_pool();
  }
  Job j;
  j.kernel = g.fn->info;
  j.params = g.params;
  j.grid = g.grid;
  j.block = g.block;
  j.shared = g.shared;
  j.tls_modid = g.fn->mod->tls_modid;
  j.tls_size = g.fn->mod->static_smem;
  // Widened before multiplying, since 65536 x 65536 would already wrap to 0 in 32 bits.
  j.blocks = static_cast<uint64_t>(g.grid.x) * g.grid.y * g.grid.z;
  const char* order = env_raw("CUDASIM_THREAD_ORDER");
  j.reverse = order && std::strcmp(order, "reverse") == 0;
  Pool& p = pool();
  {
    std::unique_lock<std::mutex> lk(p.mu);
    p.job = &j;
    // Three blocks on eight workers wake three for work; an empty grid gives 0, so the wait below
    // ends at once.
    p.participants = static_cast<int>(std::min<uint64_t>(p.workers.size(), j.blocks));
    p.busy = p.participants;
    ++p.generation;
    p.wake.notify_all();
    p.done.wait(lk, [&] { return p.busy == 0; });
    p.job = nullptr;
  }
  if (j.code != CUDA_SUCCESS) *message = j.message;
  return j.code;
}

}  // namespace cudasim
