// The program of a layer check: it links every object of one folder's
// library with the libraries below it alone (see CMakeLists.txt), so a call
// into a higher or sibling folder fails to link. It is never run.
int main() {
    return 0;
}
