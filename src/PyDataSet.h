// Conversion of Python data sets into the native layout, shared by the
// binding units.  Data sets arrive as lists of lists of floats, as 2-D
// buffers (NumPy arrays), or as any sequence of sequences of numbers.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <stdexcept>

#include "DataSet.h"

namespace pybind11 {
namespace detail {

// Data sets arrive as lists of lists of floats or as 2-D float64 arrays.
// pybind11's generic sequence conversion handles both, but one Python call
// per number makes it the slowest step of a k-means pass; these two shortcuts
// copy the same numbers directly, and everything else (tuples, ints, other
// sequences) still takes the generic road.  What converts, converts to the
// same doubles; the one addition is a 2-D memoryview of doubles, which the
// generic road cannot index.
template <>
struct type_caster<TDataSet> : list_caster<TDataSet, std::vector<double>> {
    bool load(handle src, bool convert) {
        if (PyList_CheckExact(src.ptr())) return LoadLists(src.ptr(), convert);
        if (PyObject_CheckBuffer(src.ptr()) && LoadMatrix(src.ptr())) return true;
        return list_caster::load(src, convert);
    }

private:
    // A list whose rows are lists of exact floats is read without calls
    // into Python; any other row or number goes through pybind11's own
    // caster.  Sizes are re-read every step since __float__ of an odd
    // element could change the lists.
    bool LoadLists(PyObject* rows, bool convert) {
        value.clear();
        value.reserve(size_t(PyList_GET_SIZE(rows)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows); ++i) {
            object row = reinterpret_borrow<object>(PyList_GET_ITEM(rows, i));
            if (!PyList_CheckExact(row.ptr())) {
                make_caster<std::vector<double>> conv;
                if (!conv.load(row, convert)) return false;
                value.push_back(cast_op<std::vector<double>&&>(std::move(conv)));
                continue;
            }
            std::vector<double> v;
            v.reserve(size_t(PyList_GET_SIZE(row.ptr())));
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(row.ptr()); ++k) {
                PyObject* x = PyList_GET_ITEM(row.ptr(), k);
                if (PyFloat_CheckExact(x)) {
                    v.push_back(PyFloat_AS_DOUBLE(x));
                    continue;
                }
                make_caster<double> conv;
                if (!conv.load(reinterpret_borrow<object>(x), convert)) return false;
                v.push_back(cast_op<double>(conv));
            }
            value.push_back(std::move(v));
        }
        return true;
    }

    // A two-dimensional buffer of native doubles (a float64 NumPy array, C
    // order or strided) is copied row by row; other buffers fall through.
    bool LoadMatrix(PyObject* src) {
        Py_buffer view;
        if (PyObject_GetBuffer(src, &view, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return false;
        }
        const char* f = view.format ? view.format : "B";
        const char native = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '<' : '>';
        if (*f == '@' || *f == '=' || *f == native) ++f;
        const bool doubles = view.ndim == 2 && view.itemsize == sizeof(double) && std::strcmp(f, "d") == 0;
        if (doubles) {
            const Py_ssize_t n = view.shape[0], d = view.shape[1];
            value.assign(size_t(n), std::vector<double>(size_t(d)));
            for (Py_ssize_t i = 0; i < n; ++i) {
                const char* row = static_cast<const char*>(view.buf) + i * view.strides[0];
                for (Py_ssize_t k = 0; k < d; ++k)
                    std::memcpy(&value[size_t(i)][size_t(k)], row + k * view.strides[1], sizeof(double));
            }
        }
        PyBuffer_Release(&view);
        return doubles;
    }
};

}  // namespace detail
}  // namespace pybind11


namespace pybind11 {
namespace detail {

// The native operations take a TMatrix: the rows are read as above and then
// packed and checked (vqdata::FromRows, which raises ValueError naming the
// first bad vector or value).  The Python signature still reads
// list[list[float]].
template <>
struct type_caster<TMatrix> {
    PYBIND11_TYPE_CASTER(TMatrix, const_name("list[list[float]]"));
    bool load(handle src, bool convert) {
        make_caster<TDataSet> rows;
        if (!rows.load(src, convert)) return false;
        value = vqdata::FromRows(cast_op<TDataSet&>(rows), /*allowEmpty=*/true, /*allowZeroDim=*/true);
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11
