// (replaced by the simulated front)
