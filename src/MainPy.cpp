// Python module vqgauss: the data-set conversion and the registrations; the
// algorithms live in the quantiser and mixture units.  pybind11 checks the
// interpreter version, converts the arguments (copying data sets and models)
// and maps std::invalid_argument from the native checks to ValueError.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

#include "GaussianMixture.h"
#include "LindeBuzoGray.h"
#include "Parallel.h"
#include "PyDataSet.h"
#include "PyRun.h"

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

    // The native work runs without the interpreter lock (vqpy::Run) except
    // RandomInitPoint, whose draws from the C library's generator keep the
    // process's sequence only while the lock orders them.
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
        .def("RandomInitPoint", py::overload_cast<const TDataSet&, int>(&TLindeBuzoGray::RandomInitPoint))
        .def("LindeBuzoGray_N",
             [](TLindeBuzoGray& self, const TMatrix& SeqCoff, int NCls) {
                 vqpy::FlushPythonStdout();
                 return vqpy::Run([&] { return self.LindeBuzoGray_N(SeqCoff, NCls); });
             })
        .def("K_MeanGeneral", [](TLindeBuzoGray& self, const TMatrix& SeqCoff, RModelStage InitMdl) {
            return vqpy::Run([&] { return self.K_MeanGeneral(SeqCoff, std::move(InitMdl)); });
        });

    py::class_<TGaussianMixture>(m, "TGaussianMixture")
        .def(py::init<>())
        .def("EM_Alg",
             [](TGaussianMixture& self, const TMatrix& SetVectors, int NCls) {
                 vqpy::FlushPythonStdout();
                 return vqpy::Run([&] { return self.EM_Alg(SetVectors, NCls); });
             })
        .def("Likelihood", [](TGaussianMixture& self, const TMatrix& SeqCoff, RModelStage rms) {
            return vqpy::Run([&] { return self.Likelihood(SeqCoff, rms); });
        });

    vqpy::InstallInterruptHook();
}
