// The program of the layer checks: linking every object of one agent layer
// with only the layers below it fails when that layer calls upward.
int main() { return 0; }
