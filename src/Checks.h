// The one home of the input checks of models and data sets, for the public
// operations of both algorithm classes and for both Python modules.  Each
// throws std::invalid_argument naming the problem (field, row and component,
// or vector and dimension) before any work is done; nothing is changed.
// No Python in here: a binding that wants to add a hint of its own (an
// argument name, a keyword of its API) catches and extends the message.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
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

// The refusal every check throws.
std::invalid_argument Bad(const std::string& what);

// The shortest text that reads back as v (as Python's repr prints it):
// every number in a message is written this way.
std::string Num(double v);

// "model: <table> row j component k", the place of one entry of a model.
std::string At(const char* table, int j, std::size_t k);

// How long a model's rows must be for data of dimension D.  vqgauss reads
// the first D entries of longer rows (AtLeast); the companion refuses a
// model of data of another dimension rather than read it in part (Exactly).
enum class TRows { AtLeast, Exactly };

// NCls >= 1.
void ClusterCount(int NCls);

// Cls >= 1 and Cls finite centres of X.D components (as `rows` says),
// within the magnitude limit of the data set.  The rows are not held to a
// dimension when X holds no vector.
void Centres(const RModelStage& Mdl, const TMatrix& X, TRows rows = TRows::AtLeast);

// A model that Likelihood can score against X: Cls >= 0 and, for each of
// the Cls components, rows of at least X.D entries in Mean, Var and lnVar,
// a log-weight that is not NaN or +inf (-inf is a weight of zero), finite
// means, deviations positive and finite, and log-deviations that are the log
// of some positive finite double.  Anything else gives NaN or infinite scores.
void ScoredMixture(const RModelStage& rms, const TMatrix& X);

// A complete mixture to train from or to score vector by vector: Cls >= 1,
// the centres as Centres checks them, finite log-weights, and deviations as
// ScoredMixture checks them, rows as `rows` says.  With no vector in X only
// Cls and the log-weights are checked: there is no dimension to hold the
// rows to.
void Mixture(const RModelStage& rms, const TMatrix& X, TRows rows = TRows::AtLeast);

// EM_Alg's data: refuses the first dimension in which every vector has the
// same value, since no Gaussian of positive deviation fits it.
void Spread(const TMatrix& X);

// EM_Alg's refusal once every component has a deviation of `floor` or less
// in some dimension, at the start (the codebook's clusters) or during
// training: says which component lost which dimension (from `lost`, in the
// order they were lost) and what to do about it.  The message leaves
// kHintRoom characters of the 300 free, for the hint of the binding that
// knows how to keep such components (a variance floor), which catches it
// by its type.
const std::size_t kHintRoom = 64;
struct TEveryComponentLost : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
[[noreturn]] void EveryComponentLost(const TMatrix& X, int NCls, bool atStart, double floor,
                                     const std::vector<RCollapse>& lost);

}  // namespace vqcheck
