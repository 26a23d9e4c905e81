// The shared-memory FFT stages and the single-kernel mixed-radix FFT emitter
// that the Bluestein, four-step, real-FFT and STFT emitters build on.
#pragma once
#include "codegen/fft/ept_kernel.h"
#include "codegen/fft/mixed_kernel.h"
#include "codegen/fft/reg_kernel.h"
#include "codegen/fft/stockham.h"
