// placeholder: tests come with the code they test
