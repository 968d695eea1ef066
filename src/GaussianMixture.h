// Diagonal-covariance Gaussian mixture trained by EM in the natural-log domain.
#pragma once

#include "LindeBuzoGray.h"

// Floor of the log domain: the start of every log-sum and an empty one's value.
const double LSMALL = -5e9;
// EM stops once the data score gains no more than this.
const double EM_THRESH = 1e-4;

// Vectors scored together, so that their log-sums over the components, each a
// chain of dependent library calls, overlap in the CPU.
const int kScoreBlock = 4;

// A mixture laid out for the scoring loop: for each dimension k, the means,
// deviations and log-deviations of all components side by side (entry
// k * Jp + j), so one SIMD lane follows one component through its own sum.
struct RPackedMixture {
    int Cls = 0;                           // components
    int Jp = 0;                            // Cls rounded up to whole lane blocks
    int D = 0;                             // dimension
    std::vector<double> Mean, Var, lnVar;  // D x Jp
    std::vector<double> lnGaussPrb;        // Jp
};

class TGaussianMixture {
private:
    TLindeBuzoGray* lbg;

    double LAdd(double x, double y);
    void PrbState(const TDataSet& SeqCoff, const RPackedMixture& rms, double* LcPrb, int _time, int count,
                  double* total);
    void PstPrbState(const TDataSet& SeqCoff, const RPackedMixture& rms, double* LcPrb, int _time, int count,
                     double* total);

public:
    TGaussianMixture();
    ~TGaussianMixture();
    TGaussianMixture(const TGaussianMixture&) = delete;
    TGaussianMixture& operator=(const TGaussianMixture&) = delete;

    RModelStage EM_Alg(const TDataSet& SetVectors, int NCls);
    double Likelihood(const TDataSet& SeqCoff, RModelStage rms);
};
