// Linde-Buzo-Gray vector quantiser: the quantiser's constants and class
// TLindeBuzoGray.  No Python in here.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "DataSet.h"
#include "Model.h"
#include "Nearest.h"

// Movement of the centres (sum of matched distances) at or below which
// k-means stops, and the pass limit shared by k-means, the split loop and EM.
const double KMEAN_THRESH = 1e-4;
const int MAXITERRATION = 200;

// k-means' drop rule: after a pass, a cluster with fewer members (or less
// weight) than a tenth of an even share of `total` over C clusters is
// dropped.  The threshold, truncated to a whole number.
inline double DropThreshold(double total, int C) { return std::trunc(total * 0.1 / C); }

// The splitting driver's rule for N vectors and K clusters: the codebook is
// grown only when 1 - 1/sqrt(N / K) reaches 0.7 (at least 12 vectors per
// cluster, N / K in whole vectors).
inline bool ReliableSplitting(long long N, long long K) {
    const long long q = N / K;
    return q > 0 && 1 - 1 / std::sqrt(double(q)) >= 0.7;
}

// How a k-means run stops when its caller chooses: after MaxIter passes, or
// once the centres move by no more than Tol; NIter gets the passes run.
struct RKMeansStop {
    int MaxIter = MAXITERRATION;
    double Tol = KMEAN_THRESH;
    int NIter = 0;
};

// The cluster sums of a k-means pass for a codebook, taken some other way
// than over one matrix in data order (in blocks, from other processes).
typedef std::function<TClusterSums(const RModelStage&)> TClusterSumsOf;

class TLindeBuzoGray {
    // The mixture completes a one-centre codebook with one re-estimation pass.
    friend class TGaussianMixture;

private:
    RArg FirstClaster(const TMatrix& SeqCoff);
    std::vector<double> ClusterVariances(const TMatrix& SeqCoff, const RModelStage& Mdl, TAssignment& A);
    RArg MaxVariances(const std::vector<double>& Var, int Cls, int vsize, const std::vector<char>* skip);
    RModelStage __SetClasterPoint(const TMatrix& SeqCoff, const RModelStage& Mdl);
    RModelStage Pass(const TMatrix& SeqCoff, const RModelStage& Mdl, TAssignment& A, std::vector<int>& Map);
    RModelStage Reestimate(const TClusterSums& S, int num, int vsize, int C, std::vector<int>& Map);
    RModelStage Estimate(const TClusterSums& S, int vsize, int C, int limPoints, std::vector<int>& Map);
    RModelStage RunningModel(const TRunningSums& R, int num, int vsize, int C, std::vector<int>& Map,
                             std::vector<double>& Err);
    bool MovesBeyond(const TMatrix& SeqCoff, const TAssignment& A, const RModelStage& Old, const RModelStage& New,
                     const std::vector<int>& Map, const std::vector<double>& NewErr, double thresh);
    RModelStage ExactModel(const TMatrix& SeqCoff, TAssignment& A, int C, const std::vector<int>& Map);
    RModelStage Iterate(RModelStage InitMdl, const std::function<RModelStage(const RModelStage&)>& Step,
                        const std::vector<int>* Map, RKMeansStop* Stop = nullptr, int giveUpAt = 0);
    RModelStage Refine(const TMatrix& SeqCoff, RModelStage InitMdl, TAssignment& A, RKMeansStop* Stop = nullptr,
                       int giveUpAt = 0);
    RModelStage TrySplit(const TMatrix& SeqCoff, const RModelStage& Mdl, const RArg& fCls, TAssignment& A,
                         RKMeansStop* Stop, TAssignment* Before, bool& made);
    bool RollsBack(const TMatrix& SeqCoff, const RModelStage& Mdl, const RModelStage& Split, int split, double offset,
                   TAssignment& A);
    bool GrowAlongOtherComponents(const TMatrix& SeqCoff, RModelStage& Mdl, const std::vector<double>& Var,
                                  TAssignment& A, TAssignment& Before, RKMeansStop* Stop);
    std::vector<int> DrawDistinct(const TMatrix& SeqCoff, int NCls);

public:
    TLindeBuzoGray();
    ~TLindeBuzoGray();
    double EvklDistance(const double* Point1, const double* Point2, int size);
    RModelStage RandomInitPoint(const TDataSet& SeqCoff, int NCls);

    // The same operations on a data set already packed and checked (the
    // Python bindings convert straight into a TMatrix).
    RModelStage RandomInitPoint(const TMatrix& SeqCoff, int NCls);
    RModelStage LindeBuzoGray_N(const TMatrix& SeqCoff, int NCls);
    RModelStage K_MeanGeneral(const TMatrix& SeqCoff, RModelStage InitMdl);

    // The splitting driver calling Grown (when set) with the codebook's size
    // whenever it grows (from 2 on), for progress reports; every k-means
    // refinement stopped by Stop when not null (NIter: the last one's passes).
    RModelStage LindeBuzoGray_N(const TMatrix& SeqCoff, int NCls, const std::function<void(int)>& Grown,
                                RKMeansStop* Stop);
    // K-means stopped by Stop instead of KMEAN_THRESH and MAXITERRATION.
    RModelStage K_MeanGeneral(const TMatrix& SeqCoff, RModelStage InitMdl, RKMeansStop& Stop);

    // Each vector's nearest centre of Codebook (Cls centres), exactly as a
    // k-means pass assigns it, and the Euclidean distance to it.  label and
    // distance hold SeqCoff.N entries.  Checks the codebook like K_MeanGeneral.
    void Assign(const TMatrix& SeqCoff, const RModelStage& Codebook, int* label, double* distance);

    // K_MeanGeneral's passes and stop rule from InitMdl (checked by the
    // caller) over num vectors of dimension vsize, each pass's cluster sums
    // taken by Sums.
    RModelStage KMeansWith(RModelStage InitMdl, int num, int vsize, const TClusterSumsOf& Sums,
                           RKMeansStop* Stop = nullptr);

    // The movement of the centres that k-means' stop rule compares with its
    // threshold: Mdl's centres in order, each matched to the nearest centre
    // of InitMdl not yet matched, the distances summed (Map, slack and clear:
    // see the definition).  Public so that a k-means run outside this class
    // (the companion's weighted one) stops by the same rule, to the bit.
    double ClastersDistance(const RModelStage& InitMdl, const RModelStage& Mdl, const std::vector<int>* Map = nullptr,
                            double slack = 0, bool* clear = nullptr);
};
