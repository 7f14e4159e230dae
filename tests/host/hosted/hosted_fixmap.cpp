// Hosted layer: where fixmap slot 0 lies. A test that maps fixmap slots
// reserves host address space and moves this into it.
extern "C" {
unsigned long hosted_fixaddr_top = 0xffffffffff7ff000UL;
}
