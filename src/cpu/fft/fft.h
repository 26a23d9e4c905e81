// Public interface of the CPU FFT engine: batched complex, real-input and
// inverse real transforms of any length, and the serial flag.
#pragma once
#include "cpu/fft/c2c.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/real.h"
