// Diagonal-covariance Gaussian mixture trained by EM in the natural-log domain.
#pragma once

#include <functional>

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

// How a training run from a given start stops, and who watches it.
struct REMOptions {
    enum TStop { EmAlg, MeanGain };
    int MaxIter = MAXITERRATION;
    double Tol = EM_THRESH;
    // EmAlg: the data score (ln of the summed densities) gains at most Tol,
    // EM_Alg's own rule.  MeanGain: the mean per-vector log-density gains at
    // most Tol.
    TStop Stop = EmAlg;
    // Called after every iteration with what it scored; returning false ends
    // the run there (not converged).  Runs in the calling thread.
    std::function<bool(int Iter, int Cls, bool Scored, double Score, double MeanLogDensity)> Observe;
};

struct REMResult {
    RModelStage Model;
    int NIter = 0;
    bool Converged = false;
    // Per scored iteration: the score the stop rule compared (the data score
    // for EmAlg, the mean per-vector log-density for MeanGain).
    std::vector<double> History;
};

class TGaussianMixture {
private:
    TLindeBuzoGray* lbg;

    double LAdd(double x, double y);
    void PrbState(const TMatrix& SeqCoff, const RPackedMixture& rms, double* LcPrb, int _time, int count,
                  double* total);
    void PstPrbState(const TMatrix& SeqCoff, const RPackedMixture& rms, double* LcPrb, int _time, int count,
                     double* total);

public:
    TGaussianMixture();
    ~TGaussianMixture();
    TGaussianMixture(const TGaussianMixture&) = delete;
    TGaussianMixture& operator=(const TGaussianMixture&) = delete;

    RModelStage EM_Alg(const TDataSet& SetVectors, int NCls);
    double Likelihood(const TDataSet& SeqCoff, RModelStage rms);

    // The same on a packed, checked data set.
    RModelStage EM_Alg(const TMatrix& SetVectors, int NCls);
    double Likelihood(const TMatrix& SeqCoff, const RModelStage& rms);

    // EM iterations from Start (a complete model, checked like Likelihood's)
    // with EM_Alg's E-step, M-step and drop rule.  With the default options
    // and EM_Alg's starting codebook it returns EM_Alg's model bit for bit.
    REMResult Train(const TMatrix& SetVectors, RModelStage Start, const REMOptions& Options);

    // Per vector: its natural-log density under the mixture, the true density
    // ((D/2) ln 2 pi included), by a double-precision log-sum-exp over the
    // components; and, when posterior is not null, the posterior of every
    // component (row n at posterior + n * Cls).  Checks the model like
    // Likelihood.
    void ScoreSamples(const TMatrix& SeqCoff, const RModelStage& rms, double* logDensity, double* posterior);
};
