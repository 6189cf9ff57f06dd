// (replaced by the CTP stand-in)
