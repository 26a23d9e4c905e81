/*
 * Computes the shared-memory slice of each row and writes the loops that move a row from global
 * memory into it and back out. The load fills bufA, the calling kernel adds a barrier and the
 * radix passes, and the store then reads the buffer those passes name. One choice of access form,
 * made from type, length, direction and alignment, guides both ends. An inverse kernel conjugates
 * on load and conjugates and scales on store, so the passes between need no inverse variant.
 */
#include "codegen/fft/mixed_stages.h"

#include "codegen/epilogue.h"
#include "codegen/fft/rader_coop.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

MixedRowLayout mixed_row_layout(int n) {
  MixedRowLayout l;
  l.pn = shp_extent(n);
  l.scratch = rader_scratch(n);
  l.stride = l.pn + l.scratch;
  return l;
}

// The cast comes first so that the whole product is formed in 64 bits.
std::int64_t mixed_fft_shared_bytes(int n, Dtype dt, int rpb) {
  return static_cast<std::int64_t>(rpb) * mixed_row_layout(n).stride * cbytes_of(dt);
}

// Without the rpb test, zero rows would need zero bytes and pass as a fit.
bool mixed_fft_fits(int n, Dtype dt, int rpb, std::int64_t limit) {
  return rpb >= 1 && mixed_fft_shared_bytes(n, dt, rpb) <= limit;
}

// For float I/O (8-byte elements) an align of 8 gives 8 and 4 gives 4. For double I/O an element
// is itself 16 bytes, so anything below 16 drops to the scalar size, 8.
int mixed_align_class(int align, Dtype dt, Dtype io) {
  const Dtype t = mixed_io_type(dt, io);
  const int elem = cbytes_of(t), scalar = elem / 2;
  if (align >= 16) return 16;
  if (align >= elem) return elem;
  return scalar;
}

// OR keeps the low set bits of both addresses, and the extra 16 caps the result and keeps v from
// being zero. For 0x1008 and 0x2010, v is 0x3018, whose lowest set bit gives 8.
int pointer_align(std::uint64_t x, std::uint64_t out) {
  const std::uint64_t v = x | out | 16;
  return static_cast<int>(v & (~v + 1));
}

namespace {

// F32VecConj is separate from F32Vec because an asynchronous copy moves bytes unchanged and cannot
// negate the imaginary parts.
enum class Load { HalfVec, F32Vec, F32VecConj, F64Copy, Elem, Comp };

// A float4 holds four half or two float complex values, so n must be a multiple of 4 or 2; this
// also keeps each row start on 16 bytes. An inverse double kernel has to negate and so uses Elem.
Load load_form(const MixedIo& m) {
  const Dtype io = mixed_io_type(m.dt, m.io);
  const bool vec = m.align >= 16;
  if (vec && io == Dtype::F16 && m.n % 4 == 0) return Load::HalfVec;
  if (vec && m.dt == Dtype::F32 && io == Dtype::F32 && m.n % 2 == 0) return m.inverse ? Load::F32VecConj : Load::F32Vec;
  if (vec && m.dt == Dtype::F64 && io == Dtype::F64 && !m.inverse) return Load::F64Copy;
  if (m.align >= cbytes_of(io)) return Load::Elem;
  return Load::Comp;
}

// A barrier does not wait for asynchronous copies. Each thread must finish its own here, before
// the caller's barrier lets others read the data.
void async_wait(Builder& b) {
  b.line("asm volatile(\"cp.async.commit_group;\");");
  b.line("asm volatile(\"cp.async.wait_group 0;\");");
}

}  // namespace

void emit_mixed_load(Builder& b, const MixedIo& m) {
  const std::string sc = b.be().scalar(m.dt), N = std::to_string(m.n);
  const std::string neg = m.inverse ? "-" : "";
  const Dtype io = mixed_io_type(m.dt, m.io);
  // Each step moves two values: i = 3 fills entries 6 and 7.
  auto f32_vec = [&](const char* sign) {
    b.range("i", "tid", std::to_string(m.n / 2), "TPF", [&](const std::string& i) {
      b.f("float4 t = ((const float4*)xb)[$];", i);
      b.f("bufA[SHP(2 * $)] = cmk(t.x, $t.y);", i, sign);
      b.f("bufA[SHP(2 * $ + 1)] = cmk(t.z, $t.w);", i, sign);
    });
  };
  switch (load_form(m)) {
    case Load::HalfVec:
      b.range("i", "tid", std::to_string(m.n / 4), "TPF", [&](const std::string& i) {
        b.f("float4 t = ((const float4*)xb)[$];", i);
        b.line("const iot* hp = (const iot*)&t;");
        // The 16 bytes of t are read as four half pairs and widened one by one; i = 2 fills
        // entries 8 to 11.
        for (int k = 0; k < 4; ++k) b.f("bufA[SHP(4 * $ + $)] = cmk(($)hp[$].x, $($)hp[$].y);", i, k, sc, k, neg, sc, k);
      });
      break;
    case Load::F32Vec:
      if (m.async_ok) {
        // Global to shared without registers on devices that have it.
        b.line("#if __CUDA_ARCH__ >= 800");
        b.range("i", "tid", std::to_string(m.n / 2), "TPF", [&](const std::string& i) {
          // The copy instruction takes an address within the shared window, not a generic pointer.
          // One copy fills two entries, so SHP(2i + 1) must directly follow SHP(2i).
          b.f("{ unsigned sa = (unsigned)__cvta_generic_to_shared(&bufA[SHP(2 * $)]);", i);
          b.f("  asm volatile(\"cp.async.cg.shared.global [%0], [%1], 16;\" :: \"r\"(sa), \"l\"(((const float4*)xb) + $)); }",
              i);
        });
        async_wait(b);
        b.line("#else");
        f32_vec("");
        b.line("#endif");
      } else {
        f32_vec("");
      }
      break;
    case Load::F32VecConj:
      f32_vec("-");
      break;
    case Load::F64Copy:
      if (m.async_ok) {
        b.line("#if __CUDA_ARCH__ >= 800");
        b.range("i", "tid", N, "TPF", [&](const std::string& i) {
          b.f("{ unsigned sa = (unsigned)__cvta_generic_to_shared(&bufA[SHP($)]);", i);
          b.f("  asm volatile(\"cp.async.cg.shared.global [%0], [%1], 16;\" :: \"r\"(sa), \"l\"(xb + $)); }", i);
        });
        async_wait(b);
        b.line("#else");
      }
      // This loop is written once: it is the #else branch when the asynchronous form precedes it,
      // and the whole load otherwise.
      b.range("i", "tid", N, "TPF", [&](const std::string& i) { b.f("bufA[SHP($)] = xb[$];", i, i); });
      if (m.async_ok) b.line("#endif");
      break;
    case Load::Elem:
      b.range("i", "tid", N, "TPF", [&](const std::string& i) {
        b.f("iot v = xb[$]; bufA[SHP($)] = cmk(($)v.x, $($)v.y);", i, i, sc, neg, sc);
      });
      break;
    case Load::Comp: {
      // Pointers aligned only to one scalar: read the two parts separately.
      const std::string S = b.be().scalar(io);
      b.range("i", "tid", N, "TPF", [&](const std::string& i) {
        b.f("const $* xs = (const $*)xb; bufA[SHP($)] = cmk(($)xs[2 * $], $($)xs[2 * $ + 1]);", S, S, i, sc, i, neg,
            sc, i);
      });
      break;
    }
  }
}

// Picks its form from load_form too, so load and store agree on vector width. It writes to row
// batch, not the clamped row used for loading, so surplus rows must have returned before this
// point.
void emit_mixed_store(Builder& b, const MixedIo& m, const std::string& fin) {
  const std::string sc = b.be().scalar(m.dt), N = std::to_string(m.n);
  const std::string sca = m.inverse ? " * INVSC" : "", ngi = m.inverse ? "-" : "";
  const Dtype io = mixed_io_type(m.dt, m.io);
  const Load lf = load_form(m);
  const std::string re = "r.x" + sca, im = ngi + "(r.y" + sca + ")";
  if (lf == Load::HalfVec) {
    b.range("i", "tid", std::to_string(m.n / 4), "TPF", [&](const std::string& i) {
      b.line("float4 t; iot* hp = (iot*)&t;");
      for (int k = 0; k < 4; ++k) {
        const std::string r = "r" + std::to_string(k);
        b.f("cplx $ = $[SHP(4 * $ + $)];", r, fin, i, k);
        b.f("hp[$] = $;", k, b.be().pack_complex(io, r + ".x" + sca, ngi + "(" + r + ".y" + sca + ")"));
      }
      b.f("((float4*)(out + batch * $))[$] = t;", N, i);
    });
  } else if (lf == Load::F32Vec || lf == Load::F32VecConj) {
    b.range("i", "tid", std::to_string(m.n / 2), "TPF", [&](const std::string& i) {
      b.f("cplx a = $[SHP(2 * $)]; cplx c = $[SHP(2 * $ + 1)];", fin, i, fin, i);
      b.f("((float4*)(out + batch * $))[$] = make_float4(a.x$, $(a.y$), c.x$, $(c.y$));", N, i, sca, ngi, sca, sca,
          ngi, sca);
    });
  } else if (m.align >= cbytes_of(io)) {
    b.range("i", "tid", N, "TPF", [&](const std::string& i) {
      const std::string st =
          store_stmt(b.be(), OutMode::Complex, io, sc, "out[batch * " + N + " + " + i + "]",
                     m.inverse ? "r.x * INVSC" : "r.x", m.inverse ? "-(r.y * INVSC)" : "r.y");
      b.f("cplx r = $[SHP($)]; $", fin, i, st);
    });
  } else {
    const std::string S = b.be().scalar(io);
    // With only scalar alignment, the real and imaginary parts are converted and stored one at a
    // time.
    b.range("i", "tid", N, "TPF", [&](const std::string& i) {
      b.f("cplx r = $[SHP($)]; $* os = ($*)(out + batch * $);", fin, i, S, S, N);
      b.f("os[2 * $] = $; os[2 * $ + 1] = $;", i, b.be().pack_real(io, re), i, b.be().pack_real(io, im));
    });
  }
}

}  // namespace codegen
}  // namespace orvane
