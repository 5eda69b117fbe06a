package main

import (
	"sync"
	"time"
)

// handling sums the simulator's own time answering SOAP calls: from a
// request that passed the schema check to its answer written, so that a
// benchmark can set a client's time beside the server's part of it.
// /vsim/calls shows it as "handling_s".
var handling struct {
	sync.Mutex
	total time.Duration
}

// handled adds the time since `start`; deferred at the start of a call.
func handled(start time.Time) {
	d := time.Since(start)
	handling.Lock()
	handling.total += d
	handling.Unlock()
}

func handlingSeconds() float64 {
	handling.Lock()
	defer handling.Unlock()
	return handling.total.Seconds()
}
