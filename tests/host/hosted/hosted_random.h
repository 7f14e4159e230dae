// What tests can ask of the hosted random number generator.
#pragma once

extern "C" {
// Whether the system random number generator reports itself ready (default true).
extern bool hosted_rng_ready;
}
