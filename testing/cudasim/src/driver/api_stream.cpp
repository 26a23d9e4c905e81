// Streams and events. Work runs in order as it is issued, so a stream is
// always idle and an event is complete once recorded.
#include "state.h"

using namespace cudasim;

namespace {

CUresult live_event(CUevent e) { return live_handle(&Driver::events, e); }

// Makes a stream or event of the current context and registers it; flags
// outside `known` are refused.
template <class T>
CUresult create(std::set<T*> Driver::*reg, T** ph, unsigned flags, unsigned known) {
  if (!ph) return CUDA_ERROR_INVALID_VALUE;
  CUcontext c;
  if (CUresult r = need_ctx(&c)) return r;
  if (flags & ~known) return CUDA_ERROR_INVALID_VALUE;
  T* h = new T;
  h->ctx = c;
  h->flags = flags;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  (d.*reg).insert(h);
  *ph = h;
  return CUDA_SUCCESS;
}

template <class T>
CUresult destroy(std::set<T*> Driver::*reg, T* h) {
  if (CUresult r = need_init()) return r;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  if (!(d.*reg).erase(h)) return CUDA_ERROR_INVALID_HANDLE;
  delete h;
  return CUDA_SUCCESS;
}

}  // namespace

extern "C" {

CUresult CUDAAPI cuStreamCreate(CUstream* ph, unsigned int flags) {
  return create(&Driver::streams, ph, flags, CU_STREAM_NON_BLOCKING);
}

CUresult CUDAAPI cuStreamCreateWithPriority(CUstream* ph, unsigned int flags, int priority) {
  (void)priority;
  return cuStreamCreate(ph, flags);
}

CUresult CUDAAPI cuStreamDestroy(CUstream s) { return destroy(&Driver::streams, s); }

CUresult CUDAAPI cuStreamSynchronize(CUstream s) {
  CUcontext c;
  if (CUresult r = stream_ctx(s, &c)) return r;
  return take_pending(c);
}

CUresult CUDAAPI cuStreamQuery(CUstream s) {
  CUcontext c;
  return stream_ctx(s, &c);
}

// The context a stream belongs to; a handle that is not a live stream is
// refused, as the driver refuses a destroyed or foreign handle.
CUresult CUDAAPI cuStreamGetCtx(CUstream s, CUcontext* pctx) {
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  if (s == nullptr || s == CU_STREAM_LEGACY || s == CU_STREAM_PER_THREAD) return need_ctx(pctx);
  if (CUresult r = need_init()) return r;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  if (!d.streams.count(s)) return CUDA_ERROR_INVALID_HANDLE;
  *pctx = s->ctx;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuStreamWaitEvent(CUstream s, CUevent e, unsigned int flags) {
  CUcontext c;
  if (CUresult r = stream_ctx(s, &c)) return r;
  if (flags) return CUDA_ERROR_INVALID_VALUE;
  return live_event(e);
}

CUresult CUDAAPI cuEventCreate(CUevent* ph, unsigned int flags) {
  return create(&Driver::events, ph, flags,
                CU_EVENT_BLOCKING_SYNC | CU_EVENT_DISABLE_TIMING | CU_EVENT_INTERPROCESS);
}

CUresult CUDAAPI cuEventDestroy(CUevent e) { return destroy(&Driver::events, e); }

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
