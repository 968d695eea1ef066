// Diagonal-covariance Gaussian mixture trained by EM in the natural-log domain.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "Checks.h"
#include "LindeBuzoGray.h"

// Floor of the log domain: the start of every log-sum and an empty one's value.
const double LSMALL = -5e9;
// EM stops once the data score gains no more than this.
const double EM_THRESH = 1e-4;
// EM drops a component whose deviation falls to this or below in some
// dimension (a NaN deviation too).
const double kDevFloor = 1e-7;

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

// The first Cls components of a model, D dimensions each, packed for the
// scoring loop; the model must hold them (vqcheck::Mixture).
RPackedMixture PackMixture(const RModelStage& rms, int D);

// ln(e^x + e^y) in single-precision working values; a term more than 30
// below the other is dropped, and a sum below LSMALL collapses to -1e10.
// Inline, since nearly every call takes the first return.
__attribute__((always_inline)) inline double LAdd(double x, double y) {
    // Most calls add a term far below the sum.  A double difference below
    // -30.00001 rounds to a float below -30 (floats near 30 lie 2^-19 apart),
    // so this is the cut-off below, without the conversions.
    if (y - x < -30.00001) return (x < LSMALL) ? -1e10 : x;
    const float minLogExp = -30.0f;
    float temp, diff, z;
    if (x < y) {
        temp = x;
        x = y;
        y = temp;
    }
    diff = y - x;
    if (diff < minLogExp) return (x < LSMALL) ? -1e10 : x;
    z = expf(diff);
    return x + std::log(1.0 + z);
}

// LSMALL log-added with logs[0], logs[1], ... in order.
double LogSum(const double* logs, std::size_t n);

// How a training run from a given start stops, and who watches it.
struct REMOptions {
    enum TStop { EmAlg, MeanGain };
    int MaxIter = MAXITERRATION;
    double Tol = EM_THRESH;
    // EmAlg: the data score (ln of the summed densities) gains at most Tol,
    // EM_Alg's own rule.  MeanGain: the mean per-vector log-density gains at
    // most Tol (as the E-step sums it: a vector below the floor of the log
    // domain counts at the floor; History holds the true mean).
    TStop Stop = EmAlg;
    // Called after every iteration with what it scored; returning false ends
    // the run there (not converged).  Runs in the calling thread.
    std::function<bool(int Iter, int Cls, bool Scored, double Score, double MeanLogDensity)> Observe;
    // Added to every variance at each M-step (deviation = sqrt(variance +
    // RegCovar)); 0 keeps EM_Alg's arithmetic.
    double RegCovar = 0.0;
    // N weights of the vectors (null: all 1), each multiplying the vector's
    // posteriors and its share of the scores.
    const double* Weights = nullptr;
};

// The sums over the vectors that one EM iteration reads, for the model that
// entered it: what the M-step and the stop rule need, nothing per vector.
struct REMSums {
    std::vector<double> Sum;     // Cls: posterior mass of each component
    std::vector<double> S1, S2;  // Cls x D: posterior-weighted x and x * x
    double Score = LSMALL;       // ln of the summed densities, Likelihood's score
    double SumLogDensity = 0;    // sum of the vectors' log-densities
    double Num = 0;              // vectors summed (their total weight, when weighted)
    // The E-step's log-additions start from LSMALL, so a vector whose
    // log-density lies near or below it enters SumLogDensity as about
    // LSMALL and gets (nearly) no posterior mass.  For the statistics that
    // report them: the sum with such vectors' exact log-densities instead
    // (equal to SumLogDensity when there are none), and the vectors (their
    // weight) whose log-density lies below LSMALL.
    double ExactLogDensity = 0;
    double Floored = 0;
};

// EM_Alg's M-step from the sums of D-dimensional data: weights ln(Sum /
// Num), means S1 / Sum, deviations sqrt(S2 / Sum - mean^2 + RegCovar) and
// their logs, in component and dimension order; a component whose deviation
// is 1e-7 or less (or NaN) in some dimension is dropped.  Kept, when not
// null, gets the indices of the components kept; Drops, when not null, gains
// the others (indexed as in S, marked with iteration Iter).
RModelStage MStep(const REMSums& S, int D, double RegCovar, std::vector<int>* Kept = nullptr,
                  std::vector<RCollapse>* Drops = nullptr, int Iter = 0);

struct REMResult {
    RModelStage Model;
    int NIter = 0;
    bool Converged = false;
    // Per scored iteration: the data score for EmAlg, which the stop rule
    // compared; the mean of the vectors' true log-densities for MeanGain.
    std::vector<double> History;
    // Indices, in Start, of the components of Model, in order.
    std::vector<int> Kept;
    // Every component dropped, in the order dropped.
    std::vector<RCollapse> Drops;
    // The vectors (their weight) that the last E-step found below the floor
    // of the log domain: they took no part in Model, whose weights then sum
    // to about 1 - Floored / the vectors.
    double Floored = 0;
};

// Fills the sums of an iteration for a model: over a matrix in data order,
// or gathered some other way (in blocks, from other processes).
typedef std::function<void(const RModelStage&, REMSums&)> TEStep;

// Work space of one block's E-step (BlockSums), kept from block to block.
struct RBlockScratch {
    std::vector<double> Post, Sq, MaxAbs, Total, Floor;
};

// The sums of rows [b0, b0 + nb) of X alone, each started from 0 and taken
// over those rows in order (the score's log-additions start from LSMALL):
// the E-step of one block, in the calling thread.
void BlockSums(const TMatrix& X, const RPackedMixture& P, int b0, int nb, RBlockScratch& W, REMSums& out);

class TGaussianMixture {
private:
    TLindeBuzoGray* lbg;

public:
    TGaussianMixture();
    ~TGaussianMixture();
    TGaussianMixture(const TGaussianMixture&) = delete;
    TGaussianMixture& operator=(const TGaussianMixture&) = delete;

    // On a data set checked and packed by the binding (vqpy::ReadMatrix).
    RModelStage EM_Alg(const TMatrix& SetVectors, int NCls);
    double Likelihood(const TMatrix& SeqCoff, const RModelStage& rms);

    // EM iterations from Start (a complete model, checked by vqcheck::Mixture)
    // with EM_Alg's E-step, M-step and drop rule.  With the default options
    // and EM_Alg's starting codebook it returns EM_Alg's model bit for bit.
    REMResult Train(const TMatrix& SetVectors, RModelStage Start, const REMOptions& Options);
    // The same iterations with the sums of each E-step taken by EStep, for
    // data of dimension D; Start is checked by the caller.
    REMResult Train(RModelStage Start, int D, const REMOptions& Options, const TEStep& EStep);
    // The E-step of Train over X: every sum over all vectors in data order.
    // X (and Weights, N of them or null, as in REMOptions) must outlive the
    // function.
    // Second false leaves the second moments (S2) at 0: what a MAP
    // adaptation of means and weights needs, at less cost.
    TEStep OrderedEStep(const TMatrix& X, const double* Weights = nullptr, bool Second = true);

    // One E-step of Train from rms (checked as Train checks its start): the
    // sums of its M-step, bit for bit.  Weights as in REMOptions.
    REMSums Statistics(const TMatrix& SetVectors, const RModelStage& rms, const double* Weights = nullptr,
                       bool Second = true);

    // Per vector: its natural-log density under the mixture, the true density
    // ((D/2) ln 2 pi included), by a double-precision log-sum-exp over the
    // components; and, when posterior is not null, the posterior of every
    // component (row n at posterior + n * Cls).  P is packed by PackMixture
    // from a model checked by vqcheck::Mixture.
    void ScoreSamples(const TMatrix& SeqCoff, const RPackedMixture& P, double* logDensity, double* posterior);

    // Per vector: ln p_model(x) - ln p_ubm(x), each a double-precision
    // log-sum-exp over the components; with 0 < Top < ubm.Cls, over the Top
    // components of highest UBM log-density for that vector (the first among
    // equals), the same components in both models (model.Cls == ubm.Cls).
    void LogLikelihoodRatio(const TMatrix& X, const RModelStage& model, const RModelStage& ubm, int Top, double* llr);
    // The same for M models at once, row m (llr + m * X.N) for models[m],
    // each bit for bit as LogLikelihoodRatio gives it: the UBM is scored
    // once per vector for all of them, as a verifier scores a test segment
    // against every claimed speaker and a cohort.
    void LogLikelihoodRatios(const TMatrix& X, const RModelStage* const* models, int M, const RModelStage& ubm,
                             int Top, double* llr);
};
