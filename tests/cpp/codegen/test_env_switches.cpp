// Environment switches of kernel generation. Each is read once per process,
// so every case runs this binary again as a probe with the environment of the
// case and compares what the probe prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "codegen/backend.h"
#include "codegen/radix.h"
#include "codegen/spec.h"

using namespace orvane::codegen;

namespace {

// What the switches decide, as key=value lines. After the first reads the
// variables are changed: read-once values must not follow.
void probe() {
  // Calls the generators afresh each time, so a switch that was read again would change the second
  // output. shp_pow2_def supplies its own newline, which is why the format has none after it.
  auto print = [] {
    const CudaBackend be;
    int tpf = 0, rpb = 0, tpf2 = 0, rpb2 = 0;
    fft_shape(128, tpf, rpb);
    fft_shape(1000, tpf2, rpb2);
    std::printf("bank_shift=%d\nshp=%slb=%s\nfft128=%d,%d\nfft1000=%d,%d\n", bank_shift(), shp_pow2_def().c_str(),
                be.launch_bounds(256).c_str(), tpf, rpb, tpf2, rpb2);
    std::printf("f16_wide=%d\nconst_tw=%d,%d\nradix_mod=%d,%d\nr25=%d\nrader_pad=%d\nhxch=%d\nmixpad=%d\n",
                f16_mixed_compute(0, false), const_first_pass(Dtype::F32), const_first_pass(Dtype::F64),
                use_radix_modules(Dtype::F32), use_radix_modules(Dtype::F64), radix_set().front(), rader_pad_on(),
                half_exchange_on(), use_mixed_bank_pad());
    // The frame length depends on the bank shift, which ties that switch to a planned kernel as
    // well as to its macro.
    const Spec s = plan(Dtype::F32, 512, 128, 256, 4096, 33, 0, 0, OutMode::Complex, 0, 0, 1, Dtype::F32, 0);
    std::printf("frame=%d\nrader17=%d\n", s.padded_frame(), rader_scratch(17));
  };
  print();
  // Must name the same switches as the -u list in run_probe: one missing here would not be tested
  // for being read once.
  for (const char* v : {"ORVANE_BANKPAD", "ORVANE_LB2", "ORVANE_FFT_TPF", "ORVANE_FFT_RPB", "ORVANE_F16_MIXED",
                        "ORVANE_CONST_TW", "ORVANE_RADIX_MODULES", "ORVANE_R25", "ORVANE_RADER_PAD",
                        "ORVANE_FFT_HXCH", "ORVANE_MIXPAD"}) {
    // When the second print runs, each variable holds "1", whatever the case had set.
    setenv(v, "7777777777777777777777 garbage", 1);
    unsetenv(v);
    setenv(v, "1", 1);
  }
  // run_probe looks for this exact line to tell the two outputs apart.
  std::printf("--- after\n");
  print();
}

std::string self_path() {
  char buf[4096];
  // readlink writes no terminator, so the string is built from the returned length; a failure
  // gives an empty path.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Runs the probe with `env` (NAME=value words, shell-quoted by the caller)
// and returns its key=value lines, checking that the values read at first
// use did not change afterwards.
std::map<std::string, std::string> run_probe(const std::string& env) {
  // Switches inherited from the calling shell are removed first, so that a case sees only its own
  // settings and "" really means the defaults.
  const std::string cmd = "env -u ORVANE_BANKPAD -u ORVANE_LB2 -u ORVANE_FFT_TPF -u ORVANE_FFT_RPB "
                          "-u ORVANE_F16_MIXED -u ORVANE_CONST_TW -u ORVANE_RADIX_MODULES -u ORVANE_R25 "
                          "-u ORVANE_RADER_PAD -u ORVANE_FFT_HXCH -u ORVANE_MIXPAD " +
                          env + " '" + self_path() + "' --probe";
  FILE* p = popen(cmd.c_str(), "r");
  // ASSERT cannot be used in a function that returns a value, so the code below guards against a
  // null p itself.
  EXPECT_NE(p, nullptr);
  std::string before, after, *cur = &before;
  char line[512];
  while (p && std::fgets(line, sizeof line, p)) {
    if (std::string(line) == "--- after\n") {
      cur = &after;
      continue;
    }
    *cur += line;
  }
  // Also fails when the probe crashed or returned an error after printing part of its lines.
  EXPECT_EQ(p ? pclose(p) : -1, 0) << cmd;
  EXPECT_EQ(before, after) << "a switch was read again: " << env;
  std::map<std::string, std::string> kv;
  size_t pos = 0;
  while (pos < before.size()) {
    // Splits at the first equals sign: "fft128=16,4" gives key "fft128" and value "16,4". A line
    // without one is skipped, because the next sign found lies beyond its end.
    const size_t end = before.find('\n', pos), eq = before.find('=', pos);
    // "shp" carries its own newline: keep the define text whole.
    if (eq < end) kv[before.substr(pos, eq - pos)] = before.substr(eq + 1, end - eq - 1);
    pos = end + 1;
  }
  return kv;
}

TEST(EnvSwitches, BankPaddingShift) {
  const struct {
    const char* env;
    const char* shift;
    const char* frame;  // padded frame of n_fft 512
  } cases[] = {
      {"", "4", "273"},
      {"ORVANE_BANKPAD=3", "3", "289"},
      {"ORVANE_BANKPAD=0", "0", "257"},
      {"ORVANE_BANKPAD=abc", "0", "257"},  // text that does not parse turns padding off
      {"ORVANE_BANKPAD=", "0", "257"},
      {"ORVANE_BANKPAD=-2", "4", "273"},   // a negative shift is undefined: default
      {"ORVANE_BANKPAD=31", "4", "273"},   // so is a shift by the whole word
      {"ORVANE_BANKPAD=99999999999999999999", "4", "273"},
      {"ORVANE_BANKPAD=30", "30", "257"},
  };
  // The frames follow from the last of 257 bins, index 256, moved by the padding: 256 + (256 >> 4)
  // + 1 = 273, with shift 3 it is 289, and shift 30 adds nothing.
  for (const auto& c : cases) {
    auto kv = run_probe(c.env);
    EXPECT_EQ(kv["bank_shift"], c.shift) << c.env;
    EXPECT_EQ(kv["frame"], c.frame) << c.env;
    // Shift 0 means no padding, so the macro must be the identity; i + (i >> 0) would double the
    // index.
    const std::string shp =
        std::string(c.shift) == "0" ? "#define SHP(i) (i)" : "#define SHP(i) ((i) + ((i)>>" + std::string(c.shift) + "))";
    EXPECT_EQ(kv["shp"], shp) << c.env;
  }
}

TEST(EnvSwitches, LaunchBoundsMinimumBlocks) {
  const struct {
    const char* env;
    const char* text;
  } cases[] = {
      {"", " __launch_bounds__(256)"},
      {"ORVANE_LB2=", " __launch_bounds__(256)"},
      {"ORVANE_LB2=0", " __launch_bounds__(256)"},
      {"ORVANE_LB2=abc", " __launch_bounds__(256)"},
      {"ORVANE_LB2=2", " __launch_bounds__(256, 2)"},
      {"'ORVANE_LB2= 3x'", " __launch_bounds__(256, 3)"},
      {"ORVANE_LB2=-1", " __launch_bounds__(256)"},
      {"ORVANE_LB2=4294967298", " __launch_bounds__(256)"},
  };
  // Zero, negative and unparsable values leave the second bound out, while leading blanks and
  // trailing text are tolerated. 4294967298 is 2^32 + 2 and would pass as 2 if it were cut to 32
  // bits.
  for (const auto& c : cases) EXPECT_EQ(run_probe(c.env)["lb"], c.text) << c.env;
}

TEST(EnvSwitches, PlainFftShapeOverrides) {
  // The expected texts are "tpf,rpb". Setting only TPF also changes the derived rpb, so 16,4
  // becomes 32,2 for size 128, while setting only RPB leaves tpf alone.
  const struct {
    const char* env;
    const char* n128;
    const char* n1000;
  } cases[] = {
      {"", "16,4", "125,1"},
      {"ORVANE_FFT_TPF=32", "32,2", "32,1"},
      {"ORVANE_FFT_TPF=128", "128,1", "128,1"},
      {"ORVANE_FFT_TPF=0", "16,4", "125,1"},  // would divide by zero: default
      {"ORVANE_FFT_TPF=-64", "16,4", "125,1"},
      {"ORVANE_FFT_TPF=junk", "16,4", "125,1"},
      {"ORVANE_FFT_TPF=3000000000", "16,4", "125,1"},
      {"ORVANE_FFT_RPB=3", "16,3", "125,3"},
      {"ORVANE_FFT_RPB=0", "16,4", "125,1"},
      {"ORVANE_FFT_RPB=-2", "16,4", "125,1"},
      {"ORVANE_FFT_TPF=8 ORVANE_FFT_RPB=2", "8,2", "8,2"},
  };
  for (const auto& c : cases) {
    auto kv = run_probe(c.env);
    EXPECT_EQ(kv["fft128"], c.n128) << c.env;
    EXPECT_EQ(kv["fft1000"], c.n1000) << c.env;
  }
}

TEST(EnvSwitches, OnOffSwitches) {
  // The switches do not share one parsing rule. An empty value turns ORVANE_CONST_TW, ORVANE_R25
  // and ORVANE_MIXPAD on, but "yes" leaves ORVANE_RADER_PAD off. Pairs such as "0,1" are F32 then
  // F64: the default differs by type, and setting the switch forces both.
  const struct {
    const char* env;
    const char* key;
    const char* value;
  } cases[] = {
      {"", "f16_wide", "1"},
      {"ORVANE_F16_MIXED=0", "f16_wide", "0"},
      {"ORVANE_F16_MIXED=1", "f16_wide", "1"},
      {"", "const_tw", "0,1"},
      {"ORVANE_CONST_TW=", "const_tw", "1,1"},
      {"ORVANE_CONST_TW=0", "const_tw", "0,0"},
      {"ORVANE_CONST_TW=yes", "const_tw", "1,1"},
      {"", "radix_mod", "0,1"},
      {"ORVANE_RADIX_MODULES=00", "radix_mod", "0,0"},
      {"", "r25", "16"},
      {"ORVANE_R25=", "r25", "25"},
      {"", "rader_pad", "0"},
      {"ORVANE_RADER_PAD=1", "rader_pad", "1"},
      {"", "rader17", "18"},
      {"ORVANE_RADER_PAD=1", "rader17", "20"},
      {"ORVANE_R25=1", "r25", "25"},
      {"ORVANE_RADER_PAD=yes", "rader_pad", "0"},
      {"ORVANE_FFT_HXCH=1", "hxch", "1"},
      {"ORVANE_FFT_HXCH=0", "hxch", "0"},
      {"", "mixpad", "0"},
      {"ORVANE_MIXPAD=", "mixpad", "1"},
  };
  // One child process per row. A key the probe did not print reads as an empty string and fails
  // the comparison.
  for (const auto& c : cases) EXPECT_EQ(run_probe(c.env)[c.key], c.value) << c.env;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before GoogleTest starts: otherwise the child would run the tests itself and start
  // further probes.
  if (argc > 1 && std::string(argv[1]) == "--probe") {
    probe();
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
