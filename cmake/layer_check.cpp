// The program of the web programs' layer checks: linking every object of one
// library with only the libraries below it fails when that library calls
// upward.
int main() { return 0; }
