#include "cpu/fft/row_engine.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "cpu/fft/pool.h"
#include "cpu/fft/row_passes.h"

namespace orvane::cpu_engine {

namespace {
constexpr double kTwoPi = 6.283185307179586;
}

std::vector<int> row_schedule(int n) {
  std::vector<int> s;
  int rem = n;
  if (n % 2 == 0) {
    int e2 = 0;
    for (int t = n; t % 2 == 0; t /= 2) ++e2;
    if (e2 % 2 == 1 && e2 > 4) {
      s.push_back(8);
      rem /= 8;
    }
  }
  while (rem % 4 == 0) {
    s.push_back(4);
    rem /= 4;
  }
  while (rem % 2 == 0) {
    s.push_back(2);
    rem /= 2;
  }
  for (int g : {3, 5, 7}) {
    while (rem % g == 0) {
      s.push_back(g);
      rem /= g;
    }
  }
  return s;
}

namespace {

template <typename T>
std::unique_ptr<RowPlan<T>> build_plan(int n, bool inverse) {
  auto pl = std::make_unique<RowPlan<T>>();
  pl->sched = row_schedule(n);
  const double sig2pi = inverse ? kTwoPi : -kTwoPi;
  int Ls = 1;
  pl->off.assign(pl->sched.size(), 0);
  pl->tab.reserve(4 * static_cast<size_t>(n));
  for (size_t p = 0; p < pl->sched.size(); ++p) {
    const int r = pl->sched[p];
    pl->off[p] = pl->tab.size();
    if (p > 0) {
      const double inv = 1.0 / static_cast<double>(r * Ls);
      for (int q = 1; q < r; ++q) {
        const size_t base = pl->tab.size();
        pl->tab.resize(base + 4 * static_cast<size_t>(Ls));
        T* blk = pl->tab.data() + base;
        for (int i = 0; i < Ls; ++i) {
          const double th = static_cast<double>(i) * (static_cast<double>(q) * sig2pi) * inv;
          const T c = static_cast<T>(std::cos(th));
          const T s = static_cast<T>(std::sin(th));
          blk[2 * i] = blk[2 * i + 1] = c;
          blk[2 * Ls + 2 * i] = blk[2 * Ls + 2 * i + 1] = s;
        }
      }
    }
    Ls *= r;
  }
  return pl;
}

}  // namespace

template <typename T>
const RowPlan<T>& row_plan(int n, bool inverse) {
  static std::mutex mu;
  static std::unordered_map<int64_t, std::unique_ptr<RowPlan<T>>> cache;
  const int64_t key = static_cast<int64_t>(n) * 2 | (inverse ? 1 : 0);
  std::lock_guard<std::mutex> lk(mu);
  auto it = cache.find(key);
  if (it != cache.end()) return *it->second;
  auto pl = build_plan<T>(n, inverse);
  return *cache.emplace(key, std::move(pl)).first->second;
}

namespace {

// Runs the steps of the schedule; exec(units, fn) runs fn(lo, hi) over
// [0, units), all at once or shared out.
template <typename T, typename Exec>
void run_steps(const T* xrow, T* yrow, int n, const RowPlan<T>& pl, bool inverse, T scale,
               T* s0, T* s1, Exec&& exec) {
  const auto& sched = pl.sched;
  const int P = static_cast<int>(sched.size());
  const auto im = cvec<T>::imask(inverse);
  T* bufs[2] = {s0, s1};
  int cur = 1;
  int Ls = sched[0];
  if (sched[0] == 8)
    exec(first_pass_units<T>(n, 8), [&](int64_t lo, int64_t hi) {
      rpass8_first(xrow, s1, n, im, inverse, lo, hi);
    });
  else
    exec(first_pass_units<T>(n, 4), [&](int64_t lo, int64_t hi) {
      rpass4_first(xrow, s1, n, im, inverse, lo, hi);
    });
  int p = 1;
  const T* tab = pl.tab.data();
  while (p < P) {
    const int r = sched[p];
    const bool fuse = r == 4 && p + 1 < P && sched[p + 1] == 4 && n % (16 * Ls) == 0;
    const bool fuse3 = r == 3 && p + 1 < P && sched[p + 1] == 3 && n % (9 * Ls) == 0;
    const int pe = (fuse || fuse3) ? p + 2 : p + 1;
    const T* src = bufs[cur];
    T* dst;
    T sc;
    if (pe == P) {
      dst = yrow;
      sc = scale;
    } else {
      dst = bufs[cur ^ 1];
      sc = T(1);
    }
    cur ^= 1;
    const T* ta = tab + pl.off[p];
    if (fuse) {
      const T* tb = tab + pl.off[p + 1];
      exec(pass_units<T>(n, 16, Ls), [&](int64_t lo, int64_t hi) {
        rpass16(src, dst, n, Ls, ta, tb, im, sc, lo, hi);
      });
      Ls *= 16;
    } else if (fuse3) {
      const T* tb = tab + pl.off[p + 1];
      exec(pass_units<T>(n, 9, Ls), [&](int64_t lo, int64_t hi) {
        rpass9(src, dst, n, Ls, ta, tb, inverse, sc, lo, hi);
      });
      Ls *= 9;
    } else {
      exec(pass_units<T>(n, r, Ls), [&](int64_t lo, int64_t hi) {
        switch (r) {
          case 2: rpass2(src, dst, n, Ls, ta, sc, lo, hi); break;
          case 4: rpass4(src, dst, n, Ls, ta, im, sc, lo, hi); break;
          case 3: rpass3(src, dst, n, Ls, ta, inverse, sc, lo, hi); break;
          case 5: rpass5(src, dst, n, Ls, ta, inverse, sc, lo, hi); break;
          default: rpass7(src, dst, n, Ls, ta, inverse, sc, lo, hi); break;
        }
      });
      Ls *= r;
    }
    p = pe;
  }
}

}  // namespace

template <typename T>
void row_c2c(const T* xrow, T* yrow, int n, const RowPlan<T>& pl, bool inverse, T scale,
             T* s0, T* s1) {
  run_steps(xrow, yrow, n, pl, inverse, scale, s0, s1,
            [](int64_t units, auto&& fn) { fn(0, units); });
}

bool pooled_rows(int64_t rows, int n) {
  if (n < (1 << 16) || fft_serial_flag()) return false;
  const int threads = Pool::get().workers() + 1;
  return threads > 1 && rows < threads;
}

template <typename T>
void row_c2c_pooled(const T* xrow, T* yrow, int n, const RowPlan<T>& pl, bool inverse,
                    T scale, T* s0, T* s1) {
  // Each pass is one batch of jobs of about 16384 points; the batch ends
  // before the next pass reads what it wrote.
  const int64_t want = std::max(1, n / 16384);
  run_steps(xrow, yrow, n, pl, inverse, scale, s0, s1,
            [&](int64_t units, auto&& fn) { run_units(units, want, fn); });
}

template const RowPlan<float>& row_plan<float>(int, bool);
template const RowPlan<double>& row_plan<double>(int, bool);
template void row_c2c<float>(const float*, float*, int, const RowPlan<float>&, bool,
                             float, float*, float*);
template void row_c2c<double>(const double*, double*, int, const RowPlan<double>&,
                              bool, double, double*, double*);
template void row_c2c_pooled<float>(const float*, float*, int, const RowPlan<float>&, bool,
                                    float, float*, float*);
template void row_c2c_pooled<double>(const double*, double*, int, const RowPlan<double>&,
                                     bool, double, double*, double*);

}  // namespace orvane::cpu_engine
