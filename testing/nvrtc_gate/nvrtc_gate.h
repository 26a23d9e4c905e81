// Test-only compile gate: every generated kernel text must compile with the
// real NVRTC for sm_75, sm_80 and sm_90 with the options of the runtime.
// Texts that passed are remembered (by a hash of text, options and NVRTC
// version) in a file of the build folder, so reruns only compile new texts.
#pragma once
#include <string>
#include <vector>

namespace orvane {
namespace testing {

// The architectures every kernel text must compile for.
const std::vector<std::string>& gate_archs();

// Whether the real NVRTC could be loaded; the reason when not.
bool nvrtc_gate_ready(std::string* why = nullptr);

// Empty when `src` compiles for every architecture of gate_archs(); else a
// message naming the architecture, followed by NVRTC's log.
std::string nvrtc_gate(const std::string& src);

// One uncached compile of `src` for `arch` ("sm_80"): NVRTC's log on
// failure, empty on success. For measurements.
std::string nvrtc_compile_once(const std::string& src, const std::string& arch);

}  // namespace testing
}  // namespace orvane
