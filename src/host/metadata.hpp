// The module record: the one description of what the library offers. It drives
// routine registration, the metadata list handed to R and the generated R source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/r.hpp"
#include "host/registry.hpp"

namespace quarn {

struct ArgumentMetadata {
  const char* name;
  const char* arg_type;
  const char* default_text;  // nullptr when the argument has no default
};

using Routine = DL_FUNC;

struct FunctionMetadata {
  const char* doc;
  const char* native_name;
  const char* mod_name;
  const char* r_name;
  std::vector<ArgumentMetadata> args;
  const char* return_type;
  Routine routine;
  bool hidden;
};

struct TypeMetadata {
  const char* name;
  std::vector<FunctionMetadata> methods;
};

struct ModuleMetadata {
  const char* name;
  std::vector<FunctionMetadata> functions;
  std::vector<TypeMetadata> types;
};

// The name of this binding layer, as written in the header of generated files.
constexpr const char* kBindingLayerName = "quarnhost";

// Registers one .Call routine "wrap__" + mod_name per entry, and nothing else.
void register_routines(DllInfo* info, const ModuleMetadata& module);

// The record as a nested R list (name, functions, impls).
RHandle metadata_to_r(const ModuleMetadata& module);

// The R source of one function per visible entry, under a generated-file header.
std::string generate_r_wrappers(const ModuleMetadata& module, bool use_symbols,
                                std::string_view package_name);

}  // namespace quarn
