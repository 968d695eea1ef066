// Python module vqgauss: the data-set conversion and the registrations; the
// algorithms live in the quantiser and mixture units.  pybind11 checks the
// interpreter version, converts the arguments (copying data sets and models)
// and maps std::invalid_argument from the native checks to ValueError.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <stdexcept>

#include "GaussianMixture.h"
#include "LindeBuzoGray.h"

namespace py = pybind11;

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

PYBIND11_MODULE(vqgauss, m) {
    py::class_<RArg>(m, "RArg")
        .def(py::init<>())
        .def_readwrite("indexCmp", &RArg::indexCmp)
        .def_readwrite("indexCls", &RArg::indexCls)
        .def_readwrite("maxVar", &RArg::maxVar)
        .def_readwrite("Mean", &RArg::Mean)
        .def_readwrite("Var", &RArg::Var);

    py::class_<RModelStage>(m, "RModelStage")
        .def(py::init<>())
        .def_readwrite("Flag", &RModelStage::Flag)
        .def_readwrite("Cls", &RModelStage::Cls)
        .def_readwrite("indexCmp", &RModelStage::indexCmp)
        .def_readwrite("indexCls", &RModelStage::indexCls)
        .def_readwrite("maxVar", &RModelStage::maxVar)
        .def_readwrite("lnGaussPrb", &RModelStage::lnGaussPrb)
        .def_readwrite("Mean", &RModelStage::Mean)
        .def_readwrite("Var", &RModelStage::Var)
        .def_readwrite("lnVar", &RModelStage::lnVar);

    py::class_<TLindeBuzoGray>(m, "TLindeBuzoGray")
        .def(py::init<>())
        // From Python each point is one number, so no size beyond 1 can be read.
        .def("EvklDistance",
             [](TLindeBuzoGray& self, double Point1, double Point2, int size) {
                 if (size > 1)
                     throw std::invalid_argument(
                         "EvklDistance: size must be at most 1 from Python, each point being a single number; got " +
                         std::to_string(size));
                 return self.EvklDistance(&Point1, &Point2, size);
             })
        .def("RandomInitPoint", &TLindeBuzoGray::RandomInitPoint)
        .def("LindeBuzoGray_N", &TLindeBuzoGray::LindeBuzoGray_N)
        .def("K_MeanGeneral", &TLindeBuzoGray::K_MeanGeneral);

    py::class_<TGaussianMixture>(m, "TGaussianMixture")
        .def(py::init<>())
        .def("EM_Alg", &TGaussianMixture::EM_Alg)
        .def("Likelihood", &TGaussianMixture::Likelihood);
}
