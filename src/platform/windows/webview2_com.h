#pragma once
// Small COM helpers for the WebView2 binding: a reference holder, completion and event handlers
// made from functions, and the engine's strings (CoTaskMemAlloc'd UTF-16) as UTF-8.
#include <windows.h>

#include <WebView2.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/text.h"
#include "platform/windows/wide_text.h"

namespace kl::webview2 {

// Holds one reference of a COM object.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* taken) : p_(taken) {}  // takes over a reference the caller owned
  ComRef(const ComRef& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComRef() { reset(); }

  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  // A reference the holder shares (AddRef'd).
  static ComRef shared(T* p) {
    if (p) p->AddRef();
    return ComRef(p);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: the holder is emptied first.
  T** put() {
    reset();
    return &p_;
  }
  // The same object through another of its interfaces; empty when it has none.
  template <typename U>
  ComRef<U> query(const IID& iid) const {
    ComRef<U> other;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  T* p_ = nullptr;
};

// The argument list of a handler interface's Invoke.
template <typename Method>
struct InvokeOf;
template <typename C, typename... A>
struct InvokeOf<HRESULT (STDMETHODCALLTYPE C::*)(A...)> {
  using Function = std::function<HRESULT(A...)>;
};

template <typename Interface, typename Function>
class Handler;
template <typename Interface, typename... A>
class Handler<Interface, std::function<HRESULT(A...)>> final : public Interface {
 public:
  Handler(const IID& iid, std::function<HRESULT(A...)> function)
      : iid_(iid), function_(std::move(function)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&count_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = InterlockedDecrement(&count_);
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
    // Nothing may unwind into the engine.
    try {
      return function_(args...);
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

 private:
  const IID& iid_;
  std::function<HRESULT(A...)> function_;
  LONG count_ = 1;
};

// A handler object of `Interface` whose Invoke calls `function`; the caller holds its one
// reference.
template <typename Interface, typename F>
ComRef<Interface> handler(const IID& iid, F&& function) {
  using Function = typename InvokeOf<decltype(&Interface::Invoke)>::Function;
  return ComRef<Interface>(new Handler<Interface, Function>(iid, Function(std::forward<F>(function))));
}

// A string the engine handed over (CoTaskMemAlloc'd), as UTF-8; freed here. Text that is not
// well-formed UTF-16 comes back with replacement characters.
inline std::string take_text(LPWSTR text) {
  if (!text) return {};
  std::string out = windows::narrow(text);
  CoTaskMemFree(text);
  return out;
}

// The system's words for an HRESULT.
inline std::string hresult_text(HRESULT result) {
  return windows::error_text(static_cast<DWORD>(result));
}

}  // namespace kl::webview2
