// Docstrings of the vqgauss module.  pybind11 puts the generated signature
// line first and these texts after it, so help() and IDEs show both.  Kept
// apart from the bindings so that the registrations stay readable.
#pragma once

namespace vqdoc {

// ------------------------------------------------------------ RArg

const char* const RArgInit =
    "A zeroed record: indexCmp and indexCls 0, maxVar 0.0, Mean and Var empty.\n"
    "\n"
    "RArg says where a data set, or a clustering of it, spreads most; the\n"
    "splitting codebook uses it to choose the centre to split.  No method\n"
    "takes or returns one.";
// Zero is both the first component and the value in a zeroed record, so this field alone does not
// show that any statistics were taken.
const char* const RArgIndexCmp = "Component (dimension) of the largest spread.";
// Zero is ambiguous, being also the number of the first cluster: filled Mean and Var mark the
// statistics of a whole data set.
const char* const RArgIndexCls =
    "Cluster in which that spread was found; 0 when the statistics are those of the whole data set.";
// Despite the field's name this is a deviation: a largest variance of 9.0 is stored as 3.0, while
// Var keeps the 9.0.
const char* const RArgMaxVar =
    "Standard deviation of component indexCmp within cluster indexCls "
    "(the square root of the largest variance).";
const char* const RArgMean =
    "Mean of each component over the whole data set; empty for per-cluster statistics.\n"
    "Reading returns a new list: edit it, then assign it back.";
// The two Var fields differ in unit: a spread of 2.0 is 4.0 here and 2.0 in RModelStage, so moving
// values across needs a square root.
const char* const RArgVar =
    "Variance of each component over the whole data set (a variance, unlike\n"
    "RModelStage.Var); empty for per-cluster statistics.\n"
    "Reading returns a new list: edit it, then assign it back.";

// ------------------------------------------------------------ RModelStage

const char* const ModelInit =
    "An empty model: Flag False, Cls 0, indexCmp and indexCls 0, maxVar 0.0,\n"
    "every list empty.\n"
    "\n"
    "A model of Cls clusters is both a codebook (the centres in Mean) and a\n"
    "diagonal Gaussian mixture: per component k a natural-log weight\n"
    "lnGaussPrb[k], a mean Mean[k], standard deviations Var[k] (deviations,\n"
    "not variances) and their natural logs lnVar[k].  Reading a list field\n"
    "returns a new copy every time, so m.Mean[0][0] = 1.0 changes nothing:\n"
    "edit a copy and assign the whole field back.  Assignments are not\n"
    "checked against each other; the operations check the model they get.";
// Callers test this first: 8 clusters need 96 vectors, and with 95 the record comes back with no
// centres to read. ModelFromArrays also sets it, without any training.
const char* const ModelFlag =
    "Whether a model was built.  LindeBuzoGray_N and EM_Alg return Flag False, and nothing\n"
    "else, when the data set holds fewer than 12 vectors per requested cluster.";
// The count is kept apart from the list lengths. With Cls 3 and five rows, rows 3 and 4 are
// ignored; with fewer than Cls rows ModelTables returns None.
const char* const ModelCls =
    "Number of clusters (codebook centres or mixture components).  Operations read\n"
    "clusters 0 to Cls - 1 of the lists and ignore further entries.";
// A model built by ModelFromArrays has 0 here from its zeroed record, so only -1 says that a pass
// found no spread.
const char* const ModelIndexCmp =
    "Component of the largest standard deviation found by the last k-means pass "
    "(-1 when none); no operation reads it.";
// Not an index into the returned Mean: if cluster 1 of four is dropped, old cluster 3 becomes 2,
// yet this field can still say 3.
const char* const ModelIndexCls =
    "Cluster of that deviation, numbered as before the pass dropped any cluster "
    "(-1 when none); no operation reads it.";
// The root is taken twice from the variance: 16.0 gives a deviation of 4.0 and a maxVar of 2.0,
// where RArg.maxVar would hold 4.0.
const char* const ModelMaxVar =
    "Square root of that largest standard deviation (0.0 when none); no operation reads it.";
// A cluster with 25 of 100 vectors holds ln 0.25, about -1.386. ModelFromArrays takes plain
// weights and applies the log itself, so passing it logs would be wrong.
const char* const ModelLnGaussPrb =
    "Natural-log weight of each cluster: after k-means its share of the vectors,\n"
    "after EM its mixture weight.  Reading returns a new list.";
// Rows must share one length D: ModelTables returns None for uneven rows, and Pack reads D values
// from each row.
const char* const ModelMean =
    "Centre of each cluster, Mean[k][d]: one row of D components per cluster.\n"
    "Reading returns new lists: m.Mean[0][0] = x changes nothing; assign a whole new list.";
const char* const ModelVar =
    "Standard deviation (not variance) of each component within each cluster, Var[k][d].\n"
    "The densities divide by it, so a mixture needs every entry above zero.\n"
    "Reading returns new lists.";
// Changing a deviation from 1.0 to 2.0 means changing its log from 0.0 to about 0.693 as well;
// ModelFromArrays fills both together.
const char* const ModelLnVar =
    "Natural log of each Var[k][d].  The densities use it as it stands and never\n"
    "recompute it: keep it equal to the log of Var when editing a model.\n"
    "Reading returns new lists.";

// ------------------------------------------------------------ both records

const char* const Repr =
    "The record's fields by name.  Numbers print exactly (Python's float repr);\n"
    "a list of more than six entries shows its first three and last three\n"
    "around '...'.";
// The state is a pair because pickle applies the second item with setattr, which reaches the
// class's properties. A bare dictionary would go to the instance's __dict__, which pybind11
// classes lack by default.
const char* const Reduce =
    "(class, (), (None, {field: value})): pickle remakes the record with the\n"
    "class's constructor and sets every field by name, at every protocol.\n"
    "Every field round-trips exactly.  A Python subclass comes back as the\n"
    "record class itself, as copies do.";
const char* const RefuseReduce =
    "Raises TypeError: the algorithm objects are neither copied nor pickled\n"
    "(they keep no state; make a new one).";
const char* const Copy = "A new record of this class with every field equal to this one's (records share nothing).";
// This holds because the records contain only numbers and vectors of them, which C++ copies by
// value. A pointer or shared member would make it untrue.
const char* const DeepCopy = "The same as __copy__: a record owns all its numbers, so every copy is deep.";

// ------------------------------------------------------------ TLindeBuzoGray

const char* const LbgInit =
    "A vector quantiser: Linde-Buzo-Gray splitting and k-means refinement.\n"
    "\n"
    "It keeps no state between calls, so any number of them can be used\n"
    "independently.  Data sets (arg0 of every method but EvklDistance) are\n"
    "lists of equally long lists of floats, 2-D NumPy arrays, or any sequence\n"
    "of sequences of numbers; they are copied and never changed.  Bad input\n"
    "(an empty data set where vectors are needed, rows shorter than the first,\n"
    "NaN or infinite values, a cluster count below 1) raises ValueError.";
const char* const EvklDistance =
    "Euclidean distance between two points of one component each.\n"
    "\n"
    "From Python each point is a single number: arg2 (the number of\n"
    "components compared) 1 gives abs(arg0 - arg1), 0 or less gives 0.0,\n"
    "and a larger count raises ValueError.";
// The state of rand() is shared by the whole process, so repeatable draws need the seed set just
// before the call. With arg1 equal to the number of vectors, the result is the whole set in random
// order.
const char* const RandomInitPoint =
    "A codebook of arg1 distinct data vectors of arg0 drawn at random.\n"
    "\n"
    "arg1 runs from 1 to the number of vectors.  The draws come from the C\n"
    "library's rand(), which vqgauss_tools.seed(n) seeds.  The result holds\n"
    "the centres in Mean in the order drawn, Cls = arg1 and Flag True;\n"
    "lnGaussPrb, Var and lnVar are empty.  Refine it with K_MeanGeneral.";
// The extra cluster comes from the way splits count: AddSplitCentres goes from C to C + 2 centres,
// so without drops the sizes run 1, 3, 5, and asking for 4 gives 5. Read Cls rather than assume
// arg1.
const char* const LindeBuzoGray_N =
    "A codebook of arg1 clusters grown by splitting, refined by k-means after every split.\n"
    "\n"
    "Starts from the mean of arg0 and splits the cluster and component of\n"
    "the widest spread until there are arg1 or arg1 + 1 clusters (fewer\n"
    "only when the data cannot hold more).  With fewer than 12 vectors per\n"
    "requested cluster it prints two warning lines on the process's standard\n"
    "output (not through sys.stdout) and returns a record with Flag False.\n"
    "A one-cluster codebook holds only Mean; a larger one is a complete\n"
    "model, as K_MeanGeneral returns.";
// With 1000 vectors and 10 centres the average is 100, so a cluster of 9 is dropped and one of 10
// stays. Ties are judged on rooted distances, where slightly different sums of squares can round
// to the same value.
const char* const K_MeanGeneral =
    "k-means on arg0 from the centres of arg1 (its Cls and Mean; nothing else is read).\n"
    "\n"
    "Each pass assigns every vector to its nearest centre (ties to the lower\n"
    "index) and re-estimates the clusters, until the centres move by 1e-4 or\n"
    "less in total, or 200 passes.  A cluster that receives nothing, or fewer\n"
    "than a tenth of the average membership, is dropped.  Returns a complete\n"
    "model: log-weights (shares of the vectors), means, standard deviations\n"
    "and their logs.  arg1 is left unchanged.";

// ------------------------------------------------------------ TGaussianMixture

const char* const GmInit =
    "A diagonal-covariance Gaussian mixture trainer (EM in the natural-log domain).\n"
    "\n"
    "It keeps no state between calls.  Data sets are taken as by\n"
    "TLindeBuzoGray, copied and never changed.";
// Dropped components can also leave Cls below arg1, so callers size their arrays by Cls.
const char* const EM_Alg =
    "A diagonal Gaussian mixture of arg1 components trained on arg0 by EM.\n"
    "\n"
    "Starts from LindeBuzoGray_N(arg0, arg1), so it may return arg1 + 1\n"
    "components, or Flag False with the two warning lines when the data set\n"
    "is too small.  Iterates until the score of Likelihood gains 1e-4 or\n"
    "less, or 200 iterations; a component whose deviation in some dimension\n"
    "falls to 1e-7 or less is dropped.  Data with a dimension that has no\n"
    "spread raises ValueError.  For a tolerance, an iteration limit or a\n"
    "start of your own, see vqgauss_tools.em.";
// Two vectors with log densities -1 and -100 score about -1 here, while a sum of logs gives -101.
// The omitted term is a common factor of every density, so it shifts the score once, whatever the
// number of vectors.
const char* const Likelihood =
    "ln of the SUM of the vectors' mixture densities under arg1, without the (D/2) ln 2 pi term.\n"
    "\n"
    "It is the log of a sum, not a sum of logs, so it is dominated by the\n"
    "best-fitting vectors: to compare models on a data set (classification)\n"
    "use vqgauss_tools.score_samples(model, X).sum().  arg1 must be a\n"
    "complete model (Cls weights, means, deviations above zero and their\n"
    "logs), else ValueError.  An empty data set scores -5e9, the floor of\n"
    "the log domain.";

}  // namespace vqdoc
