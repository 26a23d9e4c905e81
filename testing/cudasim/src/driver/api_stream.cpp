// Streams and events. Work runs in order as it is issued, so a stream is
// always idle and an event is complete once recorded.
#include "state.h"

using namespace cudasim;

namespace {

CUresult live_event(CUevent e) {
  if (CUresult r = need_init()) return r;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  return d.events.count(e) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

}  // namespace

extern "C" {

CUresult CUDAAPI cuStreamCreate(CUstream* ph, unsigned int flags) {
  if (!ph) return CUDA_ERROR_INVALID_VALUE;
  CUcontext c;
  if (CUresult r = need_ctx(&c)) return r;
  if (flags & ~unsigned(CU_STREAM_NON_BLOCKING)) return CUDA_ERROR_INVALID_VALUE;
  CUstream s = new CUstream_st;
  s->ctx = c;
  s->flags = flags;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  d.streams.insert(s);
  *ph = s;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuStreamCreateWithPriority(CUstream* ph, unsigned int flags, int priority) {
  (void)priority;
  return cuStreamCreate(ph, flags);
}

CUresult CUDAAPI cuStreamDestroy(CUstream s) {
  if (CUresult r = need_init()) return r;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  if (!d.streams.erase(s)) return CUDA_ERROR_INVALID_HANDLE;
  delete s;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuStreamSynchronize(CUstream s) {
  CUcontext c;
  if (CUresult r = stream_ctx(s, &c)) return r;
  return take_pending(c);
}

CUresult CUDAAPI cuStreamQuery(CUstream s) {
  CUcontext c;
  return stream_ctx(s, &c);
}

CUresult CUDAAPI cuStreamWaitEvent(CUstream s, CUevent e, unsigned int flags) {
  CUcontext c;
  if (CUresult r = stream_ctx(s, &c)) return r;
  if (flags) return CUDA_ERROR_INVALID_VALUE;
  return live_event(e);
}

CUresult CUDAAPI cuEventCreate(CUevent* ph, unsigned int flags) {
  if (!ph) return CUDA_ERROR_INVALID_VALUE;
  CUcontext c;
  if (CUresult r = need_ctx(&c)) return r;
  const unsigned known = CU_EVENT_BLOCKING_SYNC | CU_EVENT_DISABLE_TIMING | CU_EVENT_INTERPROCESS;
  if (flags & ~known) return CUDA_ERROR_INVALID_VALUE;
  CUevent e = new CUevent_st;
  e->ctx = c;
  e->flags = flags;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  d.events.insert(e);
  *ph = e;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuEventDestroy(CUevent e) {
  if (CUresult r = need_init()) return r;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  if (!d.events.erase(e)) return CUDA_ERROR_INVALID_HANDLE;
  delete e;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuEventRecord(CUevent e, CUstream s) {
  CUcontext c;
  if (CUresult r = stream_ctx(s, &c)) return r;
  if (CUresult r = live_event(e)) return r;
  if (e->ctx != c) return CUDA_ERROR_INVALID_HANDLE;
  e->time_ms = device_time_ms(c->device);
  e->recorded = true;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuEventQuery(CUevent e) { return live_event(e); }

CUresult CUDAAPI cuEventSynchronize(CUevent e) {
  if (CUresult r = live_event(e)) return r;
  return take_pending(e->ctx);
}

CUresult CUDAAPI cuEventElapsedTime(float* ms, CUevent start, CUevent end) {
  if (!ms) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = live_event(start)) return r;
  if (CUresult r = live_event(end)) return r;
  if ((start->flags | end->flags) & CU_EVENT_DISABLE_TIMING) return CUDA_ERROR_INVALID_HANDLE;
  if (!start->recorded || !end->recorded) return CUDA_ERROR_INVALID_HANDLE;
  *ms = static_cast<float>(end->time_ms - start->time_ms);
  return CUDA_SUCCESS;
}

}  // extern "C"
