// vqgauss_tools._native, continued: one data set scored against many models
// in one call, as a verifier scores a test segment against every claimed
// speaker (and a cohort) with the background model scored once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "GaussianMixture.h"
#include "PyDataSet.h"
#include "PyRun.h"

namespace py = pybind11;

namespace {

// The companion's model rule (rows of exactly the data's dimension, as the
// per-model llr checks them), with the message saying which argument failed.
void CheckNamed(const RModelStage& M, const TMatrix& X, const std::string& name) {
    try {
        vqcheck::Mixture(M, X, vqcheck::TRows::Exactly);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(name + ": " + e.what());
    }
}

// (M, N) log-likelihood ratios, row m for models[m].  The models are copied
// while the lock is held: the caller's records may change once it is let go.
py::array_t<double> LogLikelihoodRatios(const py::sequence& models, const RModelStage& liveUbm, const TMatrix& X,
                                        int top) {
    const py::ssize_t M = py::len(models);
    if (X.N > 0 && X.D == 0) throw std::invalid_argument("data set: the first vector is empty (dimension 0)");
    std::vector<RModelStage> copies;
    copies.reserve(size_t(M));
    for (py::ssize_t m = 0; m < M; ++m) {
        const py::object item = models[m];
        if (!py::isinstance<RModelStage>(item))
            throw py::type_error("models[" + std::to_string(m) + "] must be a vqgauss.RModelStage, got " +
                                 std::string(py::str(py::type::of(item).attr("__name__"))));
        copies.push_back(item.cast<RModelStage>());
        if (X.N > 0) CheckNamed(copies.back(), X, "models[" + std::to_string(m) + "]");
    }
    if (X.N > 0) CheckNamed(liveUbm, X, "ubm");
    const RModelStage ubm = liveUbm;
    if (top > 0)
        for (py::ssize_t m = 0; m < M; ++m)
            if (copies[m].Cls != ubm.Cls)
                throw std::invalid_argument("top needs models of as many components: models[" + std::to_string(m) +
                                            "] has " + std::to_string(copies[m].Cls) + ", the UBM " +
                                            std::to_string(ubm.Cls));
    std::vector<const RModelStage*> pointers;
    for (const RModelStage& c : copies) pointers.push_back(&c);
    py::array_t<double> out({M, py::ssize_t(X.N)});
    double* r = out.mutable_data();
    if (X.N > 0 && M > 0) {
        vqpy::Run([&] { TGaussianMixture().LogLikelihoodRatios(X, pointers.data(), int(M), ubm, top, r); });
        // A vector too far from every component has no representable ratio.
        for (py::ssize_t i = 0; i < M * X.N; ++i)
            if (std::isnan(r[i]))
                throw std::invalid_argument("vector " + std::to_string(i % X.N) +
                                            " lies too far from every component for its density to be represented "
                                            "(its log-density overflows)");
    }
    return out;
}

}  // namespace

namespace vqpy {

void BindScoring(py::module_& m) {
    m.def("llr_many", &LogLikelihoodRatios, py::arg("models"), py::arg("ubm"), py::arg("X"), py::arg("top"),
          "(M, N) ln p_model(x) - ln p_ubm(x) for each model, the UBM scored once; on its top best components "
          "when top > 0.");
}

}  // namespace vqpy
