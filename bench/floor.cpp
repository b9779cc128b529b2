// The floor of what one request can cost: a process that starts and ends,
// built and linked exactly like keyresp.
int main()
{
    return 0;
}
