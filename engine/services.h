// The engine's start-up wiring: the one place that fills the run's services
// (foundation/services.h), through which the lower folders reach the work
// above them.
#pragma once

// Fills the record of the run's services and registers the pools the stop
// sequence waits for. engineMain calls it once, before the dispatch.
void installRunServices();
