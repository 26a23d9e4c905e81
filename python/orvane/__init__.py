"""orvane: audio and spectral signal processing on numpy arrays.

The native engine lives in the extension modules ``orvane._cpu`` (FFTs and
spectral operations on all cores), ``orvane._audio`` (decoding, encoding,
resampling, tags, loudness) and ``orvane._cuda`` (the same operations on
NVIDIA GPUs).
"""
__version__ = "0.1.0"
