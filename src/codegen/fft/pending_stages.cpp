// Placeholders that fail loudly until the shared-memory stages and the
// single-kernel FFT emitters are part of the tree.
#include "codegen/fft/pending_stages.h"

#include <stdexcept>

namespace orvane {
namespace codegen {
namespace {
[[noreturn]] void missing(const char* what) {
  throw std::logic_error(std::string("codegen: ") + what + " is not built into this tree");
}
}  // namespace

std::string emit_stockham_passes(Builder&, std::string, int, const std::vector<int>&, int, bool) {
  missing("emit_stockham_passes");
}
void emit_batched_stockham(Builder&, const std::string&, int, int, int) { missing("emit_batched_stockham"); }
std::string emit_mixed_fft(int, const std::vector<int>&, Dtype, int, const Backend&, bool, int, Dtype, int, bool) {
  missing("emit_mixed_fft");
}

}  // namespace codegen
}  // namespace orvane
