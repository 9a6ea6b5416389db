// Object references with their ownership in the type.
//
// Rules of use:
//  - owned holds one strong reference and releases it when it goes out of
//    scope. Wrap a new reference in the statement that creates it:
//        owned list(PyList_New(0));
//        if (!list) return -1;
//  - owned::borrow(p) takes a reference of its own to a borrowed object.
//  - get() lends the object; release() hands the reference on to a callee
//    that steals it, or to a caller that receives a new reference.
//  - Borrowed references stay plain PyObject *, and are never released.
//  - kept is for the process-wide record: a strong reference that lives as
//    long as the process and is never released at exit, when the interpreter
//    may already be gone. Refilling it releases what it held before.
#ifndef QUOP_RUNTIME_OWNED_HPP
#define QUOP_RUNTIME_OWNED_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

class owned {
public:
    constexpr owned() noexcept = default;
    explicit owned(PyObject *new_reference) noexcept : object_(new_reference) {}
    owned(owned &&other) noexcept : object_(other.release()) {}
    owned &operator=(owned &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    owned(const owned &) = delete;
    owned &operator=(const owned &) = delete;
    ~owned() { Py_XDECREF(object_); }

    static owned borrow(PyObject *borrowed) noexcept
    {
        Py_XINCREF(borrowed);
        return owned(borrowed);
    }

    PyObject *get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    PyObject *release() noexcept { return std::exchange(object_, nullptr); }

    // The old object is released after the new one is in place, so that a
    // destructor running then never sees a dangling reference.
    void reset(PyObject *new_reference = nullptr) noexcept
    {
        PyObject *old = std::exchange(object_, new_reference);
        Py_XDECREF(old);
    }

private:
    PyObject *object_ = nullptr;
};

class kept {
public:
    constexpr kept() noexcept = default;
    kept(const kept &) = delete;
    kept &operator=(const kept &) = delete;

    PyObject *get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Stores a new reference (or null) and releases the previous one.
    void reset(PyObject *new_reference) noexcept
    {
        PyObject *old = object_;
        object_ = new_reference;
        Py_XDECREF(old);
    }
    void reset_to_borrowed(PyObject *borrowed) noexcept
    {
        Py_XINCREF(borrowed);
        reset(borrowed);
    }

private:
    PyObject *object_ = nullptr;
};

#endif
