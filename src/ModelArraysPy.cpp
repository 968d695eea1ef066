// vqgauss_tools._native, continued: models to and from NumPy arrays in one
// native copy.  Through the record's Python attributes every number of a
// model becomes a Python float on the way (twice for the logs), which cost
// map_adapt of a few seconds of speech as much as its E-step.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <vector>

#include "Model.h"

namespace py = pybind11;

namespace {

using TDoubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// (Mean, Var) of components 0..Cls-1 as (K, D) arrays, or None when the
// tables are not that regular (Cls < 1, too few rows, rows of different
// lengths, Mean and Var of different lengths): the caller's checks then
// say what is wrong.
py::object ModelTables(const RModelStage& M) {
    const int K = M.Cls;
    if (K < 1 || M.Mean.size() < size_t(K) || M.Var.size() < size_t(K)) return py::none();
    const size_t D = M.Mean[0].size();
    for (int j = 0; j < K; ++j)
        if (M.Mean[j].size() != D || M.Var[j].size() != D) return py::none();
    py::array_t<double> mean({py::ssize_t(K), py::ssize_t(D)}), dev({py::ssize_t(K), py::ssize_t(D)});
    double *m = mean.mutable_data(), *d = dev.mutable_data();
    for (int j = 0; j < K; ++j) {
        std::copy(M.Mean[j].begin(), M.Mean[j].end(), m + j * D);
        std::copy(M.Var[j].begin(), M.Var[j].end(), d + j * D);
    }
    return py::make_tuple(std::move(mean), std::move(dev));
}

// The complete model of weights (K,), means and deviations (K, D), checked
// by the caller: the logs are the C library's, as the M-step takes them.
RModelStage ModelFromArrays(const TDoubles& w, const TDoubles& mean, const TDoubles& dev) {
    const py::ssize_t K = mean.shape(0), D = mean.shape(1);
    if (w.ndim() != 1 || mean.ndim() != 2 || dev.ndim() != 2 || w.shape(0) != K || dev.shape(0) != K ||
        dev.shape(1) != D)
        throw std::invalid_argument("model arrays: weights (K,), means and deviations (K, D)");
    RModelStage M{};
    M.Flag = true;
    M.Cls = int(K);
    M.lnGaussPrb.resize(K);
    M.Mean.resize(K);
    M.Var.resize(K);
    M.lnVar.resize(K);
    for (py::ssize_t j = 0; j < K; ++j) {
        M.lnGaussPrb[j] = std::log(w.data()[j]);
        const double *m = mean.data() + j * D, *d = dev.data() + j * D;
        M.Mean[j].assign(m, m + D);
        M.Var[j].assign(d, d + D);
        M.lnVar[j].resize(D);
        for (py::ssize_t k = 0; k < D; ++k) M.lnVar[j][k] = std::log(d[k]);
    }
    return M;
}

}  // namespace

namespace vqpy {

void BindModelArrays(py::module_& m) {
    m.def("model_tables", &ModelTables, py::arg("model"),
          "(Mean, Var) of the model's Cls components as (K, D) arrays, or None when they are not that regular.");
    m.def("model_from_arrays", &ModelFromArrays, py::arg("weights"), py::arg("means"), py::arg("deviations"),
          "The complete model of checked weights, means and deviations, its logs the C library's.");
}

}  // namespace vqpy
