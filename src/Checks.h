// Input checks shared by the public operations of both algorithm classes
// and by the companion module.  Each throws std::invalid_argument naming the
// problem (field, row and component, or vector and dimension) before any
// work is done; nothing is changed.  No Python in here.
#pragma once

#include <vector>

struct RModelStage;
struct TMatrix;

// A component that EM dropped: its index in the starting model, the first
// dimension whose deviation fell to the floor, that deviation (NaN when the
// component kept no posterior mass), the component's mean there, and the
// iteration that dropped it (0: the starting codebook itself).
struct RCollapse {
    int Component, Dim, Iter;
    double Dev, Mean;
};

namespace vqcheck {

// NCls >= 1.
void ClusterCount(int NCls);

// Cls >= 1 and Cls finite centres of at least X.D components, within the
// magnitude limit of the data set.
void Centres(const RModelStage& Mdl, const TMatrix& X);

// A model that Likelihood can score against X: Cls >= 0 and, for each of
// the Cls components, rows of at least X.D entries in Mean, Var and lnVar,
// a log-weight that is not NaN or +inf (-inf is a weight of zero), finite
// means, deviations positive and finite, and log-deviations that are the log
// of some positive finite double.  Anything else gives NaN or infinite scores.
void ScoredMixture(const RModelStage& rms, const TMatrix& X);

// A complete mixture to train from or to score vector by vector: Cls >= 1,
// the centres as Centres checks them, finite log-weights, and deviations as
// ScoredMixture checks them.
void Mixture(const RModelStage& rms, const TMatrix& X);

// EM_Alg's data: refuses the first dimension in which every vector has the
// same value, since no Gaussian of positive deviation fits it.
void Spread(const TMatrix& X);

// EM_Alg's refusal once every component has a deviation of `floor` or less
// in some dimension, at the start (the codebook's clusters) or during
// training: says which component lost which dimension (from `lost`, in the
// order they were lost) and what to do about it.
[[noreturn]] void EveryComponentLost(const TMatrix& X, int NCls, bool atStart, double floor,
                                     const std::vector<RCollapse>& lost);

}  // namespace vqcheck
