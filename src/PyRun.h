// Running native work from a binding: the interpreter lock is released for
// the work, so other Python threads run meanwhile, and the work stops when a
// signal handler raises (Ctrl-C gives KeyboardInterrupt).  Shared by the
// binding units.
#pragma once

#include <pybind11/pybind11.h>

#include "Parallel.h"

namespace vqpy {

// The interrupt hook of the parallel loops: runs the pending signal handlers
// in the calling thread; an exception that one raises stays set for Run.
inline bool SignalsRaised() {
    pybind11::gil_scoped_acquire gil;
    return PyErr_CheckSignals() != 0;
}

inline void InstallInterruptHook() { vqpar::SetInterruptHook(&SignalsRaised); }

// Runs work() without the interpreter lock; an interruption becomes the
// Python exception that stopped it.
template <class Work>
auto Run(Work&& work) -> decltype(work()) {
    try {
        pybind11::gil_scoped_release nogil;
        return work();
    } catch (const vqpar::Interrupted&) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw pybind11::error_already_set();
    }
}

// Python's own sys.stdout buffer goes out first, so that native lines written
// to the process's standard output follow what the program printed before.
inline void FlushPythonStdout() {
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None) return;
    PyObject* r = PyObject_CallMethod(out, "flush", nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
}

}  // namespace vqpy
