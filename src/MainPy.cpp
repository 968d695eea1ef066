// Python module vqgauss: registrations only; the algorithms live in the
// quantiser and mixture units.  pybind11 checks the interpreter version,
// converts the arguments (copying data sets and models) and maps
// std::invalid_argument from the native checks to ValueError.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

#include "GaussianMixture.h"
#include "LindeBuzoGray.h"

namespace py = pybind11;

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
