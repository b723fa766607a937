// Free lists: memory of recently freed objects of one type, kept for the next object of that type.
//
// Every write makes a coroutine and every `await` an iterator for it; reusing their memory skips the
// allocator and the collector's allocation count. Under AddressSanitizer reuse would hide a
// use-after-free, so nothing is kept there.
#pragma once

#include <Python.h>

#include <cassert>

namespace pyfree {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;  // GCC and MSVC
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);  // Clang
#else
inline constexpr bool kAddressSanitizer = false;
#endif

template <class T>
class FreeList {
public:
    constexpr FreeList() noexcept = default;
    FreeList(const FreeList&) = delete;
    FreeList& operator=(const FreeList&) = delete;

    // Memory for an object of `type`: with one reference and its C++ part still to construct.
    T* allocate(PyTypeObject* type) noexcept {
        if (kCapacity == 0 || count_ == 0) {
            return PyObject_GC_New(T, type);
        }
        assert(count_ <= kCapacity);
        T* item = items_[--count_];
        PyObject_Init(reinterpret_cast<PyObject*>(item), type);
        return item;
    }

    // Takes back an untracked object whose C++ part is destroyed, and its type's reference.
    // `reusable` is false for memory the collector has marked as finalised: that mark outlives the
    // object and would keep the finaliser of the next one from running.
    void release(T* item, bool reusable) noexcept {
        assert(!PyObject_GC_IsTracked(reinterpret_cast<PyObject*>(item)) &&
               Py_REFCNT(reinterpret_cast<PyObject*>(item)) == 0);
        PyTypeObject* type = Py_TYPE(item);
        if constexpr (kCapacity > 0) {
            if (reusable && count_ < kCapacity) {
                items_[count_++] = item;
                Py_DECREF(type);
                return;
            }
        }
        type->tp_free(item);
        Py_DECREF(type);
    }

    // Abandons what is kept: for after the interpreter that owned the memory has gone.
    void forget() noexcept { count_ = 0; }

private:
    static constexpr int kCapacity = kAddressSanitizer ? 0 : 16;
    T* items_[kCapacity > 0 ? kCapacity : 1] = {};
    int count_ = 0;
};

// A free list is a static of the module: constant initialisation, checked here, means no start-up
// code runs for it, so the module needs no C++ runtime support for static constructors.
template <class T>
constexpr bool is_constant_initializable = (FreeList<T>(), true);

}  // namespace pyfree
