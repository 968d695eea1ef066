// Linde-Buzo-Gray vector quantiser: the model records, the quantiser's
// constants and class TLindeBuzoGray.  No Python in here.
#pragma once

#include <cstddef>
#include <vector>

#include "Checks.h"
#include "DataSet.h"
#include "Nearest.h"

// Hot loops are compiled once per instruction-set level and picked at load
// time by the CPU (GCC function multi-versioning); see VQGAUSS_SIMD_LEVELS.
#ifdef VQ_CLONES
#define VQ_HOT __attribute__((target_clones(VQ_CLONES)))
#else
#define VQ_HOT
#endif

// Eight doubles side by side, one per centre or component.  GCC maps the
// element-wise operations onto whatever registers a clone's instruction set
// has (four SSE2 pairs, two AVX2 halves, one AVX-512 register), each lane
// rounding exactly as a scalar would.  LanesU loads and stores unaligned.
constexpr int kLanes = 8;
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
typedef double LanesU __attribute__((vector_size(kLanes * sizeof(double)), aligned(sizeof(double))));

// Movement of the centres (sum of matched distances) at or below which
// k-means stops, and the pass limit shared by k-means, the split loop and EM.
const double KMEAN_THRESH = 1e-4;
const int MAXITERRATION = 200;

// Where a data set, or a clustering of it, spreads most.
struct RArg {
    int indexCmp;              // component of the largest variance
    int indexCls;              // cluster holding it (0 for the whole set)
    double maxVar;             // its standard deviation
    std::vector<double> Mean;  // whole-set mean per component (else empty)
    std::vector<double> Var;   // whole-set variance per component (else empty)
};

// A codebook or a diagonal Gaussian mixture of Cls clusters.  Var holds
// standard deviations, lnVar their natural logs, lnGaussPrb log-weights.
struct RModelStage {
    bool Flag;
    int Cls;
    int indexCmp;
    int indexCls;
    double maxVar;
    std::vector<double> lnGaussPrb;
    std::vector<std::vector<double>> Mean;
    std::vector<std::vector<double>> Var;
    std::vector<std::vector<double>> lnVar;
};

class TLindeBuzoGray {
    // The mixture completes a one-centre codebook with one re-estimation pass.
    friend class TGaussianMixture;

private:
    RArg FirstClaster(const TMatrix& SeqCoff);
    std::vector<double> ClusterVariances(const TMatrix& SeqCoff, const RModelStage& Mdl, TAssignment& A);
    RArg MaxVariances(const std::vector<double>& Var, int Cls, int vsize, const std::vector<char>* skip);
    RModelStage __SetClasterPoint(const TMatrix& SeqCoff, const RModelStage& Mdl);
    RModelStage Pass(const TMatrix& SeqCoff, const RModelStage& Mdl, TAssignment& A, std::vector<int>& Map);
    double ClastersDistance(const RModelStage& InitMdl, const RModelStage& Mdl);
    RModelStage Refine(const TMatrix& SeqCoff, RModelStage InitMdl, TAssignment& A);
    RModelStage TrySplit(const TMatrix& SeqCoff, const RModelStage& Mdl, const RArg& fCls, TAssignment& A);
    bool GrowAlongOtherComponents(const TMatrix& SeqCoff, RModelStage& Mdl, const std::vector<double>& Var,
                                  TAssignment& A);
    std::vector<int> DrawDistinct(const TMatrix& SeqCoff, int NCls);

public:
    TLindeBuzoGray();
    ~TLindeBuzoGray();
    double EvklDistance(const double* Point1, const double* Point2, int size);
    RModelStage RandomInitPoint(const TDataSet& SeqCoff, int NCls);
    RModelStage LindeBuzoGray_N(const TDataSet& SeqCoff, int NCls);
    RModelStage K_MeanGeneral(const TDataSet& SeqCoff, RModelStage InitMdl);

    // The same operations on a data set already packed and checked (the
    // Python bindings convert straight into a TMatrix).
    RModelStage RandomInitPoint(const TMatrix& SeqCoff, int NCls);
    RModelStage LindeBuzoGray_N(const TMatrix& SeqCoff, int NCls);
    RModelStage K_MeanGeneral(const TMatrix& SeqCoff, RModelStage InitMdl);

    // Each vector's nearest centre of Codebook (Cls centres), exactly as a
    // k-means pass assigns it, and the Euclidean distance to it.  label and
    // distance hold SeqCoff.N entries.  Checks the codebook like K_MeanGeneral.
    void Assign(const TMatrix& SeqCoff, const RModelStage& Codebook, int* label, double* distance);
};
