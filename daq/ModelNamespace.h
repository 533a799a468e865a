// No include guard on purpose: the macros below follow FEI4_MODEL_ORLITH at
// every inclusion, so that one translation unit can hold both builds.
//
// The detector model (FEI4B, Module, System) is compiled twice from the same
// sources: into libVantor in the global namespace, and into libOrlith in
// namespace orlith. A file selects libOrlith's build by defining
// FEI4_MODEL_ORLITH before it includes a model header or source; the headers
// and sources under standalone/ do exactly that.
#undef FEI4_MODEL_BEGIN
#undef FEI4_MODEL_END
#ifdef FEI4_MODEL_ORLITH
#define FEI4_MODEL_BEGIN namespace orlith {
#define FEI4_MODEL_END }
#else
#define FEI4_MODEL_BEGIN
#define FEI4_MODEL_END
#endif
