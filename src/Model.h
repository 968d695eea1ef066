// The records the algorithms exchange with their callers: where a data set
// spreads most (RArg) and a codebook or mixture (RModelStage).  Plain data,
// below every kernel and check; no Python in here.
#pragma once

#include <vector>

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
